#include "speech_out/output_stream.h"

#include "speech_out/speech_out_constants.h"

#include <QAudioSink>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantri::speech_out {
namespace {

// The device as the sound server lists it now, or a null device when it is not there.
QAudioDevice present(const QAudioDevice& wanted) {
    if (wanted.isNull())
        return QMediaDevices::defaultAudioOutput();
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        if (device.id() == wanted.id())
            return device;
    return QAudioDevice();
}

QAudioFormat stream_format(const QAudioDevice& device) {
    // The device's own rate and channels: the server mixes them without converting. 16-bit
    // samples unless the device takes only another form.
    QAudioFormat format = device.preferredFormat();
    if (format.sampleRate() <= 0)
        format.setSampleRate(48000);
    if (format.channelCount() <= 0)
        format.setChannelCount(2);
    QAudioFormat sixteen = format;
    sixteen.setSampleFormat(QAudioFormat::Int16);
    if (format.sampleFormat() == QAudioFormat::Unknown || device.isFormatSupported(sixteen))
        return sixteen;
    return format;
}

template <typename Sample, typename Convert>
void convert(const float* from, qint64 samples, float volume, char* to, Convert convert_one) {
    auto* out = reinterpret_cast<Sample*>(to);
    for (qint64 i = 0; i < samples; ++i)
        out[i] = convert_one(std::clamp(from[i] * volume, -1.0f, 1.0f));
}

} // namespace

std::unique_ptr<OutputStream> OutputStream::open(const QAudioDevice& wanted, QString* error) {
    // A stream opened on a device that has gone waits for it for good inside Qt: only a device
    // that is there now is opened.
    const QAudioDevice device = present(wanted);
    if (device.isNull()) {
        *error = wanted.isNull()
                     ? QStringLiteral("there is no output device")
                     : QStringLiteral("the output device %1 is not there").arg(wanted.description());
        return nullptr;
    }
    std::unique_ptr<OutputStream> stream(new OutputStream);
    stream->device_ = device;
    stream->format_ = stream_format(device);
    stream->sink_ = std::make_unique<QAudioSink>(device, stream->format_);
    stream->sink_->setBufferSize(stream->format_.bytesForDuration(qint64(OUTPUT_BUFFER_MS) * 1000));
    stream->io_ = stream->sink_->start();
    if (!stream->io_ || stream->sink_->error() != QAudio::NoError) {
        *error = QStringLiteral("the output device %1 cannot be opened (error %2)")
                     .arg(device.description())
                     .arg(int(stream->sink_->error()));
        return nullptr;
    }
    stream->progress_time_ = std::chrono::steady_clock::now();
    return stream;
}

OutputStream::~OutputStream() {
    if (!sink_)
        return;
    sink_->stop();
    // Qt's sink runs the thread's events as it is destroyed: that happens from the event loop,
    // never in the middle of an operation.
    sink_.release()->deleteLater();
}

qint64 OutputStream::free_frames() {
    resume();
    const qint64 bytes = sink_->bytesFree();
    return bytes > 0 ? bytes / format_.bytesPerFrame() : 0;
}

qint64 OutputStream::write(const float* frames, qint64 count, float volume) {
    if (count <= 0)
        return 0;
    resume();
    // Never more than the device takes: Qt's writer does not come back from a refused write.
    count = std::min(count, free_frames());
    if (count <= 0)
        return 0;
    const qint64 samples = count * format_.channelCount();
    scratch_.resize(count * format_.bytesPerFrame());
    char* to = scratch_.data();
    switch (format_.sampleFormat()) {
    case QAudioFormat::UInt8:
        convert<quint8>(frames, samples, volume, to,
                        [](float v) { return static_cast<quint8>(std::lround(v * 127.0f) + 128); });
        break;
    case QAudioFormat::Int32:
        convert<qint32>(frames, samples, volume, to,
                        [](float v) { return static_cast<qint32>(std::llround(double(v) * 2147483647.0)); });
        break;
    case QAudioFormat::Float:
        convert<float>(frames, samples, volume, to, [](float v) { return v; });
        break;
    default:
        convert<qint16>(frames, samples, volume, to,
                        [](float v) { return static_cast<qint16>(std::lround(v * 32767.0f)); });
        break;
    }
    const qint64 bytes = io_->write(scratch_.constData(), scratch_.size());
    const qint64 done = bytes > 0 ? bytes / format_.bytesPerFrame() : 0;
    written_ += done;
    return done;
}

qint64 OutputStream::played_frames() {
    if (suspended_)
        return played_;
    // What the server has taken: written minus what still waits in the buffer. Qt's own count of
    // processed time runs ahead after the stream has been idle (it adds the time since the last
    // timing report), but it takes the device's latency off: the lower of the two is heard.
    const qint64 buffer = sink_->bufferSize() / format_.bytesPerFrame();
    const qint64 queued = std::clamp(buffer - free_frames(), qint64(0), written_);
    const qint64 taken = written_ - queued;
    const qint64 processed = sink_->processedUSecs() * format_.sampleRate() / 1000000;
    played_ = std::max(played_, std::min(taken, processed));
    return played_;
}

bool OutputStream::keep_going(qint64 sound_end, bool all_written) {
    const auto now = std::chrono::steady_clock::now();
    const qint64 played = played_frames();
    if (played != progress_at_played_ || played >= sound_end) {
        progress_at_played_ = played;
        progress_time_ = now;
        return true;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_time_).count();
    if (waited >= OUTPUT_DEAD_MS)
        return false;
    if (waited >= OUTPUT_STALL_MS && all_written) {
        // Nothing has been taken for a while, though sound waits: the buffer is short of what the
        // device wants before it starts. Silence after the sound fills it. (Room that opens while
        // more of the file is still to be written is the file's: on a busy machine the count of
        // what was played can lag behind what the server has taken.)
        const qint64 room = free_frames();
        if (room > 0) {
            const std::vector<float> silence(static_cast<std::size_t>(room * format_.channelCount()), 0.0f);
            write(silence.data(), room, 1.0f);
        }
    }
    return true;
}

void OutputStream::suspend() {
    if (suspended_)
        return;
    played_frames();
    sink_->suspend();
    suspended_ = true;
}

void OutputStream::resume() {
    if (!suspended_)
        return;
    suspended_ = false;
    sink_->resume();
    progress_at_played_ = -1;
}

} // namespace vantri::speech_out
