#include "ui/help_dialog.h"

#include "app/failure.h"
#include "app/log.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "speech_in/azure_stt_worker.h"
#include "ui/help_dialog_texts.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vantri::ui {
namespace {

QString text(const char* value) {
    return QString::fromUtf8(value);
}

// The OK and Reset buttons: side by side, sharing the width equally.
QPushButton* make_dialog_button(const char* label, int height, QWidget* parent) {
    auto* button = new QPushButton(text(label), parent);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFixedHeight(height);
    button->setStyleSheet(QString::fromLatin1(DIALOG_BUTTON_STYLE));
    return button;
}

} // namespace

HelpDialog::OutputDevices HelpDialog::default_outputs() {
    return [] {
        return QMediaDevices::audioOutputs();
    };
}

HelpDialog::HelpDialog(VoiceBotOverlay& overlay, OutputDevices outputs)
    : QDialog(&overlay), overlay_(overlay) {
    setWindowTitle(text(HELP_DIALOG_TITLE));
    // Opens over the overlay, at its place and size.
    setGeometry(overlay_.geometry());
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    build_settings_tab(outputs);
    build_shortcuts_tab();
}

void HelpDialog::build_settings_tab(const OutputDevices& outputs) {
    // Built on its own and added to the tabs last. The list's size hint, which sets the height of
    // every control, is so measured in the application's look: the overlay's style sheet, which
    // makes the list lower, reaches it only in the dialog, and the padded OK and Reset texts need
    // the taller measure.
    auto* settings = new QWidget();
    auto* form = new QFormLayout(settings);

    const int control_height = add_output_row(*form, outputs);

    azure_btn = new QPushButton(text(MODIFY_AZURE_KEY_TEXT), settings);
    azure_btn->setFixedHeight(control_height);
    connect(azure_btn, &QPushButton::clicked, this, &HelpDialog::_ask_azure_key);
    eleven_btn = new QPushButton(text(MODIFY_ELEVEN_KEY_TEXT), settings);
    eleven_btn->setFixedHeight(control_height);
    connect(eleven_btn, &QPushButton::clicked, this, &HelpDialog::_ask_eleven_key);
    form->addRow(text(AZURE_KEY_ROW_LABEL), azure_btn);
    form->addRow(text(ELEVEN_KEY_ROW_LABEL), eleven_btn);

    auto* buttons = new QWidget(settings);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(DIALOG_BUTTON_SPACING);
    ok_btn = make_dialog_button(OK_TEXT, control_height, buttons);
    connect(ok_btn, &QPushButton::clicked, this, &QDialog::accept);
    reset_btn = make_dialog_button(RESET_DEMO_KEYS_TEXT, control_height, buttons);
    connect(reset_btn, &QPushButton::clicked, this, &HelpDialog::_reset_demo_keys);
    row->addWidget(ok_btn, 1);
    row->addWidget(reset_btn, 1);
    form->addRow(QString(), buttons);

    tabs->addTab(settings, text(SETTINGS_TAB_TITLE));
}

int HelpDialog::add_output_row(QFormLayout& form, const OutputDevices& outputs) {
    QComboBox* list = nullptr;
    bool row_added = false;
    try {
        list = new QComboBox(form.parentWidget());
        for (const QAudioDevice& device : outputs())
            list->addItem(device.description(), QVariant::fromValue(device));
        // Connected only now, so that filling the list applies nothing.
        connect(list, &QComboBox::currentIndexChanged, this, &HelpDialog::_on_output_change);
        output_dd = list;

        // The stored name is applied only here: an entry other than the first becomes current, which
        // applies its device and stores the name again, before the dialog is shown.
        const QString stored = overlay_.output_device_name;
        if (!stored.isEmpty()) {
            for (int i = 0; i < list->count(); ++i) {
                if (list->itemText(i) == stored) {
                    list->setCurrentIndex(i);
                    break;
                }
            }
        }

        form.addRow(text(AUDIO_OUTPUT_LABEL), list);
        row_added = true;
        return list->sizeHint().height();
    } catch (...) {
        const QString message = current_exception_failure().message;
        output_dd = nullptr;
        if (row_added)
            form.removeRow(list);
        else
            delete list;
        form.addRow(text(AUDIO_OUTPUT_LABEL),
                    new QLabel(text(UNAVAILABLE_PREFIX) + message + text(UNAVAILABLE_SUFFIX)));
        return SETTINGS_CONTROL_HEIGHT;
    }
}

void HelpDialog::build_shortcuts_tab() {
    auto* shortcuts = new QWidget();
    auto* columns = new QHBoxLayout(shortcuts);
    auto* left = new QVBoxLayout();
    auto* right = new QVBoxLayout();
    for (int i = 0; i < int(SHORTCUTS.size()); ++i) {
        const ShortcutEntry& entry = SHORTCUTS[std::size_t(i)];
        auto* label =
            new QLabel(text(entry.keys) + QStringLiteral(": ") + text(entry.description), shortcuts);
        (i < SHORTCUTS_IN_LEFT_COLUMN ? left : right)->addWidget(label);
    }
    columns->addLayout(left);
    columns->addLayout(right);
    tabs->addTab(shortcuts, text(SHORTCUTS_TAB_TITLE));
}

void HelpDialog::_on_output_change(int index) {
    // Only an entry has a device; the list never loses its entries while the dialog lives.
    if (!output_dd || index < 0 || index >= output_dd->count())
        return;
    try {
        const QAudioDevice device = output_dd->itemData(index).value<QAudioDevice>();
        // Absorbs and logs its own failures: a device that fails to apply is still stored.
        overlay_.set_output_device(device);
        const QString name = device.description();
        overlay_.output_device_name = name;
        config::ConfigObject config = config::load_config();
        config::set_text_member(config, config::OUTPUT_DEVICE_NAME, name);
        config::save_config(config);
        log::info(text(OUTPUT_DEVICE_SET_LINE).arg(name));
    } catch (...) {
        log::error(text(OUTPUT_CHANGE_FAILED_LINE).arg(current_exception_failure().message));
    }
}

bool HelpDialog::ask_override(const char* title, const char* label, const char* member) {
    // Masked, and empty: the key in force is never shown.
    bool confirmed = false;
    const QString answer =
        QInputDialog::getText(this, text(title), text(label), QLineEdit::Password, QString(), &confirmed);
    if (!confirmed)
        return false;

    // Failures from here on are not caught: they end this action, and what was saved stays.
    config::ConfigObject config = config::load_config();
    const QString key = answer.trimmed();
    if (!key.isEmpty())
        config::set_text_member(config, member, key);
    else
        config.erase(member); // never stored empty
    config::save_config(config);

    take_effective_keys();
    overlay_.restart_tts_worker();
    return true;
}

void HelpDialog::take_effective_keys() {
    const config::EffectiveKeys keys = config::get_effective_keys(overlay_.cloud_keys);
    overlay_.azure_key = keys.azure_key;
    overlay_.azure_region = keys.azure_region;
    overlay_.eleven_key = keys.eleven_key;
}

void HelpDialog::_ask_azure_key() {
    if (!ask_override(AZURE_KEY_PROMPT_TITLE, AZURE_KEY_PROMPT_LABEL, config::AZURE_OVERRIDE))
        return;
    restart_dictation_after_azure_key_change();
}

void HelpDialog::_ask_eleven_key() {
    // A running recognition worker keeps its key: it uses no ElevenLabs key.
    ask_override(ELEVEN_KEY_PROMPT_TITLE, ELEVEN_KEY_PROMPT_LABEL, config::ELEVEN_OVERRIDE);
}

void HelpDialog::_reset_demo_keys() {
    // "azure_region_override" is the user's hand edit and stays.
    config::ConfigObject config = config::load_config();
    config.erase(config::AZURE_OVERRIDE);
    config.erase(config::ELEVEN_OVERRIDE);
    config::save_config(config);

    // Blocks within the key service's time-outs; empty on any failure (logged by the fetch).
    overlay_.cloud_keys = config::fetch_api_keys(overlay_.auth_token);
    take_effective_keys();
    overlay_.restart_tts_worker();
    // A running recognition worker goes on with the Azure key it was built with.
    log::info(text(DEMO_KEYS_RELOADED_LINE));
}

void HelpDialog::restart_dictation_after_azure_key_change() {
    if (!overlay_.mic_btn->isChecked())
        return;
    // The old worker is stopped quietly (the microphone stays on, so no "Mic toggled OFF"); the
    // "on" branch then builds its successor from the key now in force and takes the old one's
    // place, or, when the new one cannot start, switches the microphone off.
    if (speech_in::AzureSTTWorker* worker = overlay_.stt()) {
        try {
            worker->stop();
        } catch (...) {
            // The new start goes ahead all the same.
        }
    }
    overlay_._on_mic_toggled(true);
}

} // namespace vantri::ui
