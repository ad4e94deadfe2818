#include "ui/voice_bot_overlay.h"

#include "app/failure.h"
#include "app/service_urls.h"
#include "config/config_file.h"
#include "speech_out/playback_queue.h"
#include "speech_out/tts_worker.h"
#include "speech_out/voice_catalogues.h"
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

    setup_ui();
    setup_workers();
}

VoiceBotOverlay::~VoiceBotOverlay() {
    stop_tts_worker();
}

void VoiceBotOverlay::closeEvent(QCloseEvent* event) {
    // The worker ends with the window, so the process exits cleanly with the event loop's status.
    stop_tts_worker();
    QWidget::closeEvent(event);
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
const QStringList& VoiceBotOverlay::play_queue() const {
    return playback_->play_queue();
}
bool VoiceBotOverlay::is_playing() const {
    return playback_->is_playing();
}

void VoiceBotOverlay::_open_help() {
    // The Help & Settings dialog comes with the settings dialog.
}

} // namespace vantri::ui
