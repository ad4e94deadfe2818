#include "speech_out/audio_engine.h"

#include "speech_out/speech_out_constants.h"

#include <QThread>

#include <algorithm>
#include <cmath>

namespace vantri::speech_out {
namespace {

qint64 steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same_choice(const QAudioDevice& a, const QAudioDevice& b) {
    return a.isNull() ? b.isNull() : !b.isNull() && a.id() == b.id();
}

} // namespace

AudioEngine::AudioEngine(std::shared_ptr<const std::atomic<quint64>> wanted_serial)
    : wanted_serial_(std::move(wanted_serial)), feed_timer_(this), suspend_timer_(this) {
    feed_timer_.setInterval(FEED_INTERVAL_MS);
    feed_timer_.setTimerType(Qt::PreciseTimer);
    connect(&feed_timer_, &QTimer::timeout, this, &AudioEngine::tick);
    suspend_timer_.setSingleShot(true);
    suspend_timer_.setInterval(OUTPUT_IDLE_SUSPEND_MS);
    connect(&suspend_timer_, &QTimer::timeout, this, [this] {
        if (stream_ && !feed_timer_.isActive())
            stream_->suspend();
    });
}

AudioEngine::~AudioEngine() = default;

bool AudioEngine::ensure_stream(QString* error) {
    if (stream_)
        return true;
    stream_ = OutputStream::open(device_, error);
    sound_end_ = 0;
    return stream_ != nullptr;
}

void AudioEngine::load(quint64 serial, const QString& path) {
    if (!wanted(serial))
        return;
    file_ = std::make_unique<File>();
    file_->serial = serial;
    if (!file_->decoder.open(path)) {
        const QString reason = file_->decoder.error_text();
        file_.reset();
        schedule();
        emit invalid(serial, reason);
        return;
    }
    emit loaded(serial);
}

void AudioEngine::play(quint64 serial) {
    if (!file_ || file_->serial != serial || file_->playing || !wanted(serial))
        return;
    QString error;
    if (!ensure_stream(&error) || !prepare(*file_, 0.0)) {
        if (error.isEmpty())
            error = file_->decoder.error_text();
        file_.reset();
        schedule();
        emit invalid(serial, error);
        return;
    }
    file_->playing = true;
    // The first samples go out at once, not at the next tick.
    feed();
    schedule();
}

void AudioEngine::stop(quint64 serial) {
    // What the device already holds (at most its buffer) plays out.
    if (file_ && file_->serial == serial)
        file_.reset();
    schedule();
}

bool AudioEngine::prepare(File& file, double from_second) {
    if (file.touched && !file.decoder.rewind())
        return false;
    file.touched = false;
    file.resampler = std::make_unique<Resampler>(file.decoder.sample_rate(), file.decoder.channels(),
                                                 stream_->rate(), stream_->channels());
    file.ready.clear();
    file.decoded = false;
    file.start_frame = -1;
    file.end_frame = -1;
    file.skip_frames = std::llround(from_second * stream_->rate());
    return true;
}

void AudioEngine::feed() {
    if (!file_ || !file_->playing || !stream_ || file_->end_frame >= 0)
        return;
    File& file = *file_;
    const auto channels = static_cast<std::size_t>(stream_->channels());
    qint64 room = stream_->free_frames();
    std::vector<float> decoded;
    while (file.end_frame < 0) {
        if (file.ready.empty()) {
            if (file.decoded) {
                // Everything is written: the file ends where the stream is now.
                file.end_frame = stream_->written_frames();
                if (file.start_frame < 0)
                    file.start_frame = file.end_frame;
                break;
            }
            if (room <= 0)
                break;
            decoded.clear();
            file.touched = true;
            const int chunk = std::max(1, file.decoder.sample_rate() * DECODE_CHUNK_MS / 1000);
            if (!file.decoder.read(decoded, chunk)) {
                const quint64 serial = file.serial;
                const QString reason = file.decoder.error_text();
                file_.reset();
                emit invalid(serial, reason);
                return;
            }
            file.resampler->push(decoded.data(), decoded.size() / std::size_t(file.decoder.channels()),
                                 file.ready);
            if (file.decoder.at_end()) {
                file.resampler->finish(file.ready);
                file.decoded = true;
            }
            // After a device move the part already heard is decoded again and passed over.
            const auto skipped = std::min<std::size_t>(static_cast<std::size_t>(file.skip_frames),
                                                       file.ready.size() / channels);
            file.ready.erase(file.ready.begin(),
                             file.ready.begin() + static_cast<std::ptrdiff_t>(skipped * channels));
            file.skip_frames -= static_cast<qint64>(skipped);
            continue;
        }
        if (room <= 0)
            break;
        const qint64 available = static_cast<qint64>(file.ready.size() / channels);
        const qint64 written = stream_->write(file.ready.data(), std::min(room, available), volume_);
        if (written <= 0)
            break;
        if (file.start_frame < 0)
            file.start_frame = stream_->written_frames() - written;
        file.ready.erase(file.ready.begin(), file.ready.begin() + static_cast<std::ptrdiff_t>(written) *
                                                                      static_cast<std::ptrdiff_t>(channels));
        sound_end_ = stream_->written_frames();
        room -= written;
    }
}

void AudioEngine::tick() {
    if (file_ && !wanted(file_->serial))
        file_.reset(); // given up on, or replaced, while the thread was held up
    if (!stream_) {
        schedule();
        return;
    }
    feed();
    const bool all_written = !file_ || !file_->playing || file_->end_frame >= 0;
    if (!stream_->keep_going(sound_end_, all_written)) {
        drop_dead_stream();
        return;
    }
    if (file_ && file_->playing) {
        if (file_->end_frame >= 0 && stream_->played_frames() >= file_->end_frame) {
            finish_file();
            return;
        }
        const qint64 now = steady_ms();
        if (now - last_progress_report_ms_ >= PROGRESS_REPORT_MS) {
            last_progress_report_ms_ = now;
            emit progressed(file_->serial);
        }
    }
    schedule();
}

void AudioEngine::finish_file() {
    const quint64 serial = file_->serial;
    file_.reset();
    schedule();
    emit ended(serial);
}

void AudioEngine::schedule() {
    const bool playing = file_ && file_->playing;
    const bool sounding = stream_ && !stream_->suspended() && stream_->played_frames() < sound_end_;
    if (stream_ && (playing || sounding)) {
        suspend_timer_.stop();
        if (!feed_timer_.isActive())
            feed_timer_.start();
        return;
    }
    feed_timer_.stop();
    // Idle: after a while the device is let go, so that nothing runs while nothing plays.
    if (stream_ && !stream_->suspended() && !suspend_timer_.isActive())
        suspend_timer_.start();
}

void AudioEngine::drop_dead_stream() {
    const QString reason =
        QStringLiteral("the output device %1 stopped taking sound").arg(stream_->device().description());
    stream_.reset();
    sound_end_ = 0;
    quint64 serial = 0;
    if (file_ && file_->playing) {
        serial = file_->serial;
        file_.reset();
    }
    schedule();
    if (serial != 0)
        emit invalid(serial, reason);
}

void AudioEngine::set_output(quint64 change, const QAudioDevice& device, float volume) {
    volume_ = volume;
    if (stream_ && same_choice(device, device_)) {
        emit output_changed(change, true, QString());
        return;
    }
    QString error;
    std::unique_ptr<OutputStream> next = OutputStream::open(device, &error);
    if (!next) {
        // With no stream at all, the next file tries the chosen device again.
        if (!stream_)
            device_ = device;
        emit output_changed(change, false, error);
        return;
    }
    // The file playing goes on there from where it has been heard.
    const bool playing = file_ && file_->playing;
    double from_second = 0.0;
    if (playing && stream_ && file_->start_frame >= 0)
        from_second =
            double(std::max<qint64>(0, stream_->played_frames() - file_->start_frame)) / stream_->rate();
    stream_ = std::move(next);
    device_ = device;
    sound_end_ = 0;
    if (playing) {
        if (!prepare(*file_, from_second)) {
            const quint64 serial = file_->serial;
            const QString reason = file_->decoder.error_text();
            file_.reset();
            emit invalid(serial, reason);
        } else {
            feed();
        }
    }
    schedule();
    emit output_changed(change, true, QString());
}

void AudioEngine::set_volume(float volume) {
    volume_ = volume;
}

void AudioEngine::shut_down() {
    feed_timer_.stop();
    suspend_timer_.stop();
    file_.reset();
    stream_.reset();
    thread()->quit();
}

} // namespace vantri::speech_out
