#include "speech_out/audio_player.h"

#include "app/log.h"
#include "speech_out/audio_engine.h"
#include "speech_out/speech_out_constants.h"

#include <QThread>

namespace vantri::speech_out {

AudioPlayer::AudioPlayer(QObject* parent)
    : QObject(parent), thread_(std::make_unique<QThread>()),
      wanted_serial_(std::make_shared<std::atomic<quint64>>(0)) {
    thread_->setObjectName(QStringLiteral("audio"));
    engine_ = new AudioEngine(wanted_serial_);
    engine_->moveToThread(thread_.get());
    connect(engine_, &AudioEngine::loaded, this, &AudioPlayer::on_loaded);
    connect(engine_, &AudioEngine::invalid, this, &AudioPlayer::on_invalid);
    connect(engine_, &AudioEngine::ended, this, &AudioPlayer::on_ended);
    connect(engine_, &AudioEngine::progressed, this, &AudioPlayer::on_progressed);
    connect(engine_, &AudioEngine::output_changed, this, &AudioPlayer::on_output_changed);
    answer_timer_.setSingleShot(true);
    answer_timer_.setInterval(PLAYER_ANSWER_TIMEOUT_MS);
    connect(&answer_timer_, &QTimer::timeout, this, &AudioPlayer::on_engine_silent);
    thread_->start();
}

AudioPlayer::~AudioPlayer() {
    QMetaObject::invokeMethod(engine_, &AudioEngine::shut_down, Qt::QueuedConnection);
    if (!thread_->wait(AUDIO_THREAD_JOIN_MS)) {
        // Stuck inside the sound server: destroying a running thread would end the process, so it
        // is left to the end of the process.
        log::error(QStringLiteral("The audio thread did not end within %1 ms").arg(AUDIO_THREAD_JOIN_MS));
        thread_.release();
        return;
    }
    delete engine_;
}

void AudioPlayer::next_serial() {
    ++serial_;
    wanted_serial_->store(serial_);
}

void AudioPlayer::set_status(MediaStatus status) {
    if (status == status_)
        return;
    status_ = status;
    emit mediaStatusChanged(status);
}

void AudioPlayer::set_source(const QUrl& source) {
    if (engine_has_file_) {
        QMetaObject::invokeMethod(
            engine_, [engine = engine_, serial = serial_] { engine->stop(serial); }, Qt::QueuedConnection);
    }
    next_serial();
    engine_has_file_ = false;
    playing_ = false;
    answer_timer_.stop();
    source_ = source;
    error_.clear();
    if (source_.isEmpty()) {
        set_status(NoMedia);
        return;
    }
    load();
}

void AudioPlayer::load() {
    set_status(LoadingMedia);
    if (!source_.isLocalFile()) {
        // Reported from the event loop, like every other verdict on a file.
        QMetaObject::invokeMethod(
            this,
            [this, serial = serial_] {
                on_invalid(serial, QStringLiteral("%1 is not a local file").arg(source_.toString()));
            },
            Qt::QueuedConnection);
        return;
    }
    engine_has_file_ = true;
    QMetaObject::invokeMethod(
        engine_,
        [engine = engine_, serial = serial_, path = source_.toLocalFile()] { engine->load(serial, path); },
        Qt::QueuedConnection);
    watch_engine();
}

void AudioPlayer::play() {
    if (source_.isEmpty() || status_ == InvalidMedia || playing_)
        return;
    if (!engine_has_file_) {
        // After its end or a stop the engine has let the file go: it is opened afresh.
        next_serial();
        load();
    }
    playing_ = true;
    QMetaObject::invokeMethod(
        engine_, [engine = engine_, serial = serial_] { engine->play(serial); }, Qt::QueuedConnection);
    watch_engine();
}

void AudioPlayer::stop() {
    if (!playing_)
        return;
    playing_ = false;
    engine_has_file_ = false;
    answer_timer_.stop();
    QMetaObject::invokeMethod(
        engine_, [engine = engine_, serial = serial_] { engine->stop(serial); }, Qt::QueuedConnection);
    if (status_ == LoadingMedia)
        return;
    set_status(LoadedMedia);
}

void AudioPlayer::watch_engine() {
    answer_timer_.start();
}

void AudioPlayer::on_loaded(quint64 serial) {
    if (serial != serial_)
        return;
    if (!playing_)
        answer_timer_.stop();
    if (status_ == LoadingMedia)
        set_status(LoadedMedia);
}

void AudioPlayer::on_invalid(quint64 serial, const QString& reason) {
    if (serial != serial_ || status_ == InvalidMedia)
        return;
    engine_has_file_ = false;
    playing_ = false;
    answer_timer_.stop();
    error_ = reason;
    set_status(InvalidMedia);
}

void AudioPlayer::on_ended(quint64 serial) {
    if (serial != serial_ || !playing_)
        return;
    engine_has_file_ = false;
    playing_ = false;
    answer_timer_.stop();
    set_status(EndOfMedia);
}

void AudioPlayer::on_progressed(quint64 serial) {
    if (serial == serial_ && playing_)
        answer_timer_.start();
}

void AudioPlayer::on_engine_silent() {
    if (!engine_has_file_)
        return;
    // The audio thread is stuck (in the sound server, most likely): whatever it says later about
    // this file is stale.
    next_serial();
    engine_has_file_ = false;
    playing_ = false;
    error_ = QStringLiteral("the audio output did not answer for %1 s").arg(PLAYER_ANSWER_TIMEOUT_MS / 1000);
    set_status(InvalidMedia);
}

void AudioPlayer::on_volume_changed(float volume) {
    if (sender() != output_)
        return;
    QMetaObject::invokeMethod(
        engine_, [engine = engine_, volume] { engine->set_volume(volume); }, Qt::QueuedConnection);
}

void AudioPlayer::set_audio_output(AudioOutput* output) {
    if (!output || output == output_)
        return;
    output_ = output;
    connect(output, &AudioOutput::volumeChanged, this, &AudioPlayer::on_volume_changed, Qt::UniqueConnection);
    changes_.insert(++change_, output);
    QMetaObject::invokeMethod(
        engine_,
        [engine = engine_, change = change_, device = output->device(), volume = output->volume()] {
            engine->set_output(change, device, volume);
        },
        Qt::QueuedConnection);
}

void AudioPlayer::on_output_changed(quint64 change, bool moved, const QString& reason) {
    const QPointer<AudioOutput> output = changes_.take(change);
    if (moved) {
        AudioOutput* replaced = confirmed_ != output ? confirmed_.data() : nullptr;
        confirmed_ = output;
        emit outputMoved(output, replaced);
        return;
    }
    // Back on the output the sound still goes to; with none confirmed yet, the output stays and
    // its device is tried again for the next file.
    if (output_ == output && confirmed_) {
        output_ = confirmed_;
        QMetaObject::invokeMethod(
            engine_, [engine = engine_, volume = output_->volume()] { engine->set_volume(volume); },
            Qt::QueuedConnection);
    }
    emit outputFailed(output, output_, reason);
}

} // namespace vantri::speech_out
