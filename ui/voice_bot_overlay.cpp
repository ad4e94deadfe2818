#include "ui/voice_bot_overlay.h"

#include "ui/look.h"
#include "ui/overlay_texts.h"

#include <QAudioOutput>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vantri::ui {

VoiceBotOverlay::VoiceBotOverlay(config::CloudKeys cloud_keys_arg, config::EffectiveKeys keys, QString tmpl,
                                 QString auth_token_arg)
    : QWidget(nullptr), cloud_keys(std::move(cloud_keys_arg)), azure_key(std::move(keys.azure_key)),
      azure_region(std::move(keys.azure_region)), eleven_key(std::move(keys.eleven_key)),
      output_tmpl(std::move(tmpl)), auth_token(std::move(auth_token_arg)) {
    // The stored device names come from one read of the configuration (wired with the configuration
    // file); until then there are none.
    input_device_name = QString();
    output_device_name = QString();

    last_text = QString();
    current_service = QString::fromUtf8(SERVICE_AZURE);
    is_minimized = false;
    normal_geometry.reset();
    play_queue.clear();
    is_playing = false;
    default_azure_voice = QString::fromUtf8(DEFAULT_AZURE_VOICE);
    default_eleven_name = QString::fromUtf8(DEFAULT_ELEVEN_NAME);
    _full = QString();
    _idx = 0;

    setup_ui();
}

VoiceBotOverlay::~VoiceBotOverlay() = default;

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
    bottom_row->addWidget(speak_btn);
    restore_btn = new QPushButton(QString::fromUtf8(RESTORE_TEXT), this);
    restore_btn->setFixedWidth(RESTORE_BUTTON_WIDTH);
    bottom_row->addWidget(restore_btn);
    main_layout->addLayout(bottom_row);

    player = new QMediaPlayer(this);
    audio_output = new QAudioOutput(this);
    audio_output->setVolume(1.0f);
    player->setAudioOutput(audio_output);
}

void VoiceBotOverlay::_open_help() {
    // The Help & Settings dialog comes with the settings dialog.
}

} // namespace vantri::ui
