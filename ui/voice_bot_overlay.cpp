#include "ui/voice_bot_overlay.h"

#include "app/failure.h"
#include "app/log.h"
#include "app/service_urls.h"
#include "config/config_file.h"
#include "platform/window_messages/window_message.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_in/dictation_control.h"
#include "speech_out/playback_queue.h"
#include "speech_out/tts_worker.h"
#include "speech_out/voice_catalogues.h"
#include "ui/click_through.h"
#include "ui/help_dialog.h"
#include "ui/look.h"
#include "ui/overlay_texts.h"
#include "ui/ticker.h"
#include "ui/voice_list.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vantri::ui {
namespace {

// Ctrl+Tab minimizes or restores the window this long after the hotkey's action runs.
constexpr int MINIMIZE_DELAY_MS = 100;

} // namespace

// Dictation's view of the window.
class VoiceBotOverlay::Dictation : public speech_in::DictationHost {
public:
    explicit Dictation(VoiceBotOverlay& overlay) : overlay_(overlay) {}
    QString input_text() const override { return overlay_.input->text(); }
    void set_input_text(const QString& text) override { overlay_.input->setText(text); }
    bool mic_on() const override { return overlay_.mic_btn->isChecked(); }
    bool auto_on() const override { return overlay_.auto_btn->isChecked(); }
    void switch_mic_off() override { overlay_.mic_btn->setChecked(false); }
    void speak() override { overlay_.on_speak(); }
    config::CloudKeys cloud_keys() const override { return overlay_.cloud_keys; }
    QString input_device_name() const override { return overlay_.input_device_name; }

private:
    VoiceBotOverlay& overlay_;
};

VoiceBotOverlay::VoiceBotOverlay(config::CloudKeys cloud_keys_arg, config::EffectiveKeys keys, QString tmpl,
                                 QString auth_token_arg)
    : QWidget(nullptr), cloud_keys(std::move(cloud_keys_arg)), azure_key(std::move(keys.azure_key)),
      azure_region(std::move(keys.azure_region)), eleven_key(std::move(keys.eleven_key)),
      output_tmpl(std::move(tmpl)), auth_token(std::move(auth_token_arg)) {
    // One read of the configuration gives both stored device names.
    const config::ConfigObject stored = config::load_config();
    input_device_name = config::text_member(stored, config::INPUT_DEVICE_NAME).value_or(QString());
    output_device_name = config::text_member(stored, config::OUTPUT_DEVICE_NAME).value_or(QString());

    last_text = QString();
    current_service = QString::fromUtf8(SERVICE_AZURE);
    is_minimized = false;
    normal_geometry.reset();
    default_azure_voice = QString::fromUtf8(DEFAULT_AZURE_VOICE);
    default_eleven_name = QString::fromUtf8(DEFAULT_ELEVEN_NAME);
    _full = QString();
    _idx = 0;
    dictation_host_ = std::make_unique<Dictation>(*this);
    dictation_ = std::make_unique<speech_in::DictationControl>(*dictation_host_);

    setup_ui();
    setup_workers();
    setup_hotkeys();
}

VoiceBotOverlay::~VoiceBotOverlay() {
    // No hotkey or chord may reach the window from here on: the hook's thread has ended when
    // stop() returns, and what it handed over before is dropped with the window.
    if (keyboard_hook_)
        keyboard_hook_->stop();
    dictation_->shutdown();
    stop_tts_worker();
    if (playback_)
        playback_->delete_played_files();
}

void VoiceBotOverlay::closeEvent(QCloseEvent* event) {
    // The workers end with the window, so the process exits cleanly with the event loop's status.
    dictation_->shutdown();
    stop_tts_worker();
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        // A closed window stays closed: a Ctrl+Tab run due now would show it again (or minimize it)
        // and keep the program from ending. No hotkey acts any more, whether pressed from now on or
        // handed over and scheduled before.
        closed_ = true;
        if (keyboard_hook_)
            keyboard_hook_->stop();
    }
}

void VoiceBotOverlay::setup_ui() {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    setStyleSheet(overlay_style_sheet());

    auto* main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(MAIN_MARGIN, MAIN_MARGIN, MAIN_MARGIN, MAIN_MARGIN);
    main_layout->setSpacing(MAIN_SPACING);

    auto* top_row = new QHBoxLayout();
    svc_dd = new QComboBox(this);
    svc_dd->addItem(QString::fromUtf8(SERVICE_AZURE));
    svc_dd->addItem(QString::fromUtf8(SERVICE_ELEVENLABS));
    // Connected once both items are there: building the list does not refill the voices.
    connect(svc_dd, &QComboBox::currentTextChanged, this, &VoiceBotOverlay::_populate_voices);
    top_row->addWidget(svc_dd);
    voice_dd = new QComboBox(this);
    top_row->addWidget(voice_dd, 1);
    auto_btn = new QPushButton(QString::fromUtf8(AUTO_TEXT), this);
    auto_btn->setCheckable(true);
    auto_btn->setFixedWidth(AUTO_BUTTON_WIDTH);
    auto_btn->setChecked(false);
    top_row->addWidget(auto_btn);
    top_row->addStretch();
    help_btn = new QPushButton(QString::fromUtf8(HELP_TEXT), this);
    help_btn->setFixedWidth(HELP_BUTTON_WIDTH);
    connect(help_btn, &QPushButton::clicked, this, &VoiceBotOverlay::_open_help);
    top_row->addWidget(help_btn);
    main_layout->addLayout(top_row);

    auto* display_area = new QWidget(this);
    display_area->setObjectName(QString::fromUtf8(DISPLAY_AREA_NAME));
    auto* display_layout = new QVBoxLayout(display_area);
    display_layout->setContentsMargins(DISPLAY_AREA_MARGIN, DISPLAY_AREA_MARGIN, DISPLAY_AREA_MARGIN,
                                       DISPLAY_AREA_MARGIN);
    display = new QLabel(QString(), display_area);
    display->setFixedHeight(DISPLAY_HEIGHT);
    display->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    display->setWordWrap(false);
    display_layout->addWidget(display);
    main_layout->addWidget(display_area);

    _ticker = new QTimer(this);
    _ticker->setInterval(TICK_INTERVAL_MS);
    connect(_ticker, &QTimer::timeout, this, &VoiceBotOverlay::_tick);

    auto* bottom_row = new QHBoxLayout();
    mic_btn = new QPushButton(QString::fromUtf8(MIC_TEXT), this);
    mic_btn->setCheckable(true);
    mic_btn->setFixedWidth(AUTO_BUTTON_WIDTH);
    mic_btn->setChecked(false);
    bottom_row->addWidget(mic_btn);
    input = new QLineEdit(this);
    input->setPlaceholderText(QString::fromUtf8(INPUT_PLACEHOLDER));
    bottom_row->addWidget(input, 1);
    speak_btn = new QPushButton(QString::fromUtf8(SPEAK_TEXT), this);
    speak_btn->setFixedWidth(SPEAK_BUTTON_WIDTH);
    connect(speak_btn, &QPushButton::clicked, this, &VoiceBotOverlay::on_speak);
    bottom_row->addWidget(speak_btn);
    restore_btn = new QPushButton(QString::fromUtf8(RESTORE_TEXT), this);
    restore_btn->setFixedWidth(RESTORE_BUTTON_WIDTH);
    connect(restore_btn, &QPushButton::clicked, this, &VoiceBotOverlay::on_restore);
    bottom_row->addWidget(restore_btn);
    main_layout->addLayout(bottom_row);

    player = new speech_out::AudioPlayer(this);
    audio_output = new speech_out::AudioOutput(this);
    audio_output->set_volume(1.0f);
    player->set_audio_output(audio_output);
    playback_ = new speech_out::PlaybackQueue(*player, audio_files_, this);
    connect(player, &speech_out::AudioPlayer::mediaStatusChanged, this, &VoiceBotOverlay::_on_media_status);
    // A device change that the audio thread could not make leaves the player on its old output.
    connect(playback_, &speech_out::PlaybackQueue::audio_output_changed, this,
            [this](speech_out::AudioOutput* output) { audio_output = output; });

    connect(input, &QLineEdit::returnPressed, this, &VoiceBotOverlay::on_speak);
    connect(mic_btn, &QPushButton::toggled, this, &VoiceBotOverlay::_on_mic_toggled);

    // The window exists to be typed into: the input line has the keyboard from the start.
    input->setFocus(Qt::OtherFocusReason);
}

void VoiceBotOverlay::stop_tts_worker() {
    if (!tts_worker)
        return;
    tts_worker->stop();
    tts_worker->wait();
}

void VoiceBotOverlay::_start_tts_worker() {
    if (tts_worker) {
        // Blocks until the old worker has finished the request in hand.
        try {
            stop_tts_worker();
        } catch (...) {
        }
    }
    tts_worker = std::make_unique<speech_out::TTSWorker>(tts_queue, output_tmpl, eleven_key, azure_key,
                                                         azure_region, audio_files_);
    connect(tts_worker.get(), &speech_out::TTSWorker::file_ready, this, &VoiceBotOverlay::play_file,
            Qt::QueuedConnection);
    tts_worker->start();
    _populate_voices(current_service);
}

void VoiceBotOverlay::setup_workers() {
    refresh_catalogues_and_worker();
}

void VoiceBotOverlay::restart_tts_worker() {
    refresh_catalogues_and_worker();
}

void VoiceBotOverlay::refresh_catalogues_and_worker() {
    // A failure of the Edge list escapes from here, before anything has changed: at start-up the
    // program cannot go on; at a restart the old catalogues, list and worker stay.
    QJsonArray edge_voices = speech_out::fetch_edge_voices();
    azure_voices = std::move(edge_voices);
    eleven_voices = speech_out::fetch_eleven_voices(services::elevenlabs_api_base(), eleven_key);
    _start_tts_worker();
}

template <typename Action> bool VoiceBotOverlay::hand_over(Action action) {
    return QMetaObject::invokeMethod(
        this,
        [this, action = std::move(action)] {
            if (!closed_)
                action();
        },
        Qt::QueuedConnection);
}

void VoiceBotOverlay::setup_hotkeys() {
    keyboard_hook_ = platform::make_keyboard_hook();
    // Each action is a thin callback on the hook's thread that hands the work to the GUI thread.
    const auto on_gui_thread = [this](void (VoiceBotOverlay::*action)()) {
        return [this, action] {
            hand_over([this, action] { (this->*action)(); });
        };
    };
    keyboard_hook_->add_hotkey("ctrl+tab", on_gui_thread(&VoiceBotOverlay::toggle_minimize), true);
    keyboard_hook_->add_hotkey("ctrl+shift", on_gui_thread(&VoiceBotOverlay::on_restore), false);
    keyboard_hook_->add_hotkey("ctrl+enter", on_gui_thread(&VoiceBotOverlay::on_speak), false);
    keyboard_hook_->add_hotkey("ctrl+m", on_gui_thread(&VoiceBotOverlay::toggle_service), false);
    keyboard_hook_->add_hotkey(
        "ctrl+a", [this] { hand_over([this] { auto_btn->setChecked(!auto_btn->isChecked()); }); }, false);
    keyboard_hook_->add_hotkey("ctrl+up", on_gui_thread(&VoiceBotOverlay::next_voice), false);
    keyboard_hook_->add_hotkey("ctrl+down", on_gui_thread(&VoiceBotOverlay::prev_voice), false);
    // Both chord flags down and not fired; from here on only the hook's thread touches them.
    _chord.reset();
    keyboard_hook_->hook([this](const platform::KeyEvent& event) { on_key_event(event); }, false);
}

QString VoiceBotOverlay::_normalize(const std::optional<QString>& name) {
    return normalize_key_name(name);
}

void VoiceBotOverlay::on_key_event(const platform::KeyEvent& event) {
    try {
        std::optional<QString> name;
        if (event.name)
            name = QString::fromStdString(*event.name);
        if (_chord.on_key_event(name, QString::fromStdString(event.direction)))
            hand_over_mic_toggle();
    } catch (...) {
        log::error(QStringLiteral("Hotkey hook error: %1").arg(fmt::quoted(current_exception_failure())));
    }
}

void VoiceBotOverlay::hand_over_mic_toggle() {
    // The chord counts as fired whatever becomes of the toggle.
    const auto report = [] {
        log::error(
            QStringLiteral("Modifier mic toggle failed: %1").arg(fmt::quoted(current_exception_failure())));
    };
    try {
        const bool handed_over = hand_over([this, report] {
            try {
                mic_btn->toggle();
            } catch (...) {
                report();
            }
        });
        if (!handed_over)
            vantri::raise(
                Failure{QStringLiteral("RuntimeError"),
                        QStringLiteral("the microphone toggle could not be queued for the window")});
    } catch (...) {
        report();
    }
}

void VoiceBotOverlay::toggle_minimize() {
    // Each press schedules a run of its own; nothing merges or cancels them.
    QTimer::singleShot(MINIMIZE_DELAY_MS, this, [this] {
        if (!closed_)
            _delayed_minimize();
    });
}

void VoiceBotOverlay::_delayed_minimize() {
    // The program's own record decides, not the window's real state.
    if (is_minimized) {
        showNormal();
        setGeometry(*normal_geometry);
        is_minimized = false;
    } else {
        normal_geometry = geometry();
        showMinimized();
        is_minimized = true;
    }
}

void VoiceBotOverlay::toggle_service() {
    // The list's text-changed signal refills the voices for the new service.
    const int i = svc_dd->currentIndex();
    svc_dd->setCurrentIndex((i + 1) % svc_dd->count());
}

bool VoiceBotOverlay::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // The window's real state counts here, as Qt reports it.
    const bool minimized = isMinimized();
    std::optional<platform::WindowMessage> native;
    if (minimized)
        native = platform::read_window_message(eventType, message, windowHandle());
    if (!native)
        return QWidget::nativeEvent(eventType, message, result);
    // The label's geometry is in the display area's coordinates and is used as it stands.
    const QPoint mapped = mapFromGlobal(native->point);
    const HitTestAnswer answer = click_through_answer(native->message, WindowPoint{mapped.x(), mapped.y()},
                                                      display->geometry().bottom(), minimized);
    *result = answer.result;
    return answer.handled;
}

void VoiceBotOverlay::_populate_voices(const QString& svc) {
    current_service = svc;
    fill_voice_list(*voice_dd, svc, azure_voices, eleven_voices, default_azure_voice, default_eleven_name);
}

void VoiceBotOverlay::next_voice() {
    select_next_voice(*voice_dd);
}

void VoiceBotOverlay::prev_voice() {
    select_previous_voice(*voice_dd);
}

void VoiceBotOverlay::set_output_device(const QAudioDevice& device) {
    if (speech_out::AudioOutput* output = playback_->set_output_device(device))
        audio_output = output;
}

void VoiceBotOverlay::on_restore() {
    input->setText(last_text);
}

QString VoiceBotOverlay::chosen_voice() const {
    if (voice_dd->currentIndex() >= 0) {
        const QString data = voice_dd->currentData().toString();
        if (!data.isEmpty())
            return data;
    }
    if (current_service == QLatin1String(SERVICE_AZURE))
        return default_azure_voice;
    if (!eleven_voices.isEmpty()) {
        const QJsonObject first = eleven_voices.first().toObject();
        if (!first.contains(QStringLiteral("voice_id")))
            vantri::raise(Failure{QStringLiteral("KeyError"),
                                  QStringLiteral("the first ElevenLabs voice has no voice_id")});
        return first.value(QStringLiteral("voice_id")).toVariant().toString();
    }
    return QString();
}

void VoiceBotOverlay::on_speak() {
    const QString text = input->text().trimmed();
    if (text.isEmpty())
        return;
    last_text = text;
    display->setText(text);
    if (display->fontMetrics().horizontalAdvance(text) > display->width() - TICKER_MARGIN) {
        _full = text;
        _idx = 0;
        _ticker->start();
    } else {
        _ticker->stop();
    }
    input->clear();
    const QString voice = chosen_voice();
    tts_queue.put(
        speech_out::SpeechRequest{text, voice, QString::fromLatin1(SPEAKING_RATE), current_service});
}

void VoiceBotOverlay::_tick() {
    const QString t = _full;
    const int visible_width = display->width() - TICKER_MARGIN;
    const int prefix = ticker::fitting_prefix(t, display->font(), display->fontMetrics(), visible_width);
    const ticker::Frame frame = ticker::frame(t, prefix, _idx);
    if (frame.whole_fits) {
        _ticker->stop();
        display->setText(t);
        return;
    }
    display->setText(frame.shown);
    _idx = frame.next_idx;
}

void VoiceBotOverlay::play_file(const QString& path) {
    playback_->play_file(path);
}
void VoiceBotOverlay::_play_next() {
    playback_->_play_next();
}
void VoiceBotOverlay::_on_media_status(speech_out::AudioPlayer::MediaStatus status) {
    playback_->_on_media_status(status);
}
void VoiceBotOverlay::_on_mic_toggled(bool on) {
    dictation_->on_mic_toggled(on);
}
void VoiceBotOverlay::_append(const QString& phrase) {
    dictation_->append(phrase);
}
speech_in::AzureSTTWorker* VoiceBotOverlay::stt() const {
    return dictation_->stt();
}

const QStringList& VoiceBotOverlay::play_queue() const {
    return playback_->play_queue();
}
bool VoiceBotOverlay::is_playing() const {
    return playback_->is_playing();
}

void VoiceBotOverlay::_open_help() {
    // A fresh dialog on every press, so it shows the state of this moment. A failure while it is
    // built or run abandons this click only (the last-resort handler reports it).
    HelpDialog dialog(*this);
    dialog.exec();
}

} // namespace vantri::ui
