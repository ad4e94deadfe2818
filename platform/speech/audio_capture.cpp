#include "platform/speech/audio_capture.h"

#include "platform/speech/speech_constants.h"

#include <QAudioSource>

using namespace Qt::StringLiterals;

namespace vantri::speech::detail {

QString audio_error_text(int error) {
    switch (QAudio::Error(error)) {
    case QAudio::NoError:
        return u"no error"_s;
    case QAudio::OpenError:
        return u"the device could not be opened"_s;
    case QAudio::IOError:
        return u"reading from the device failed"_s;
    case QAudio::UnderrunError:
        return u"the device delivered no data in time"_s;
    case QAudio::FatalError:
        return u"the sound system stopped working"_s;
    }
    return u"unknown audio error %1"_s.arg(error);
}

AudioCapture::AudioCapture(QAudioDevice device, QObject* parent)
    : QObject(parent), device_(std::move(device)) {}

AudioCapture::~AudioCapture() {
    stop();
}

bool AudioCapture::start(QString* error) {
    if (device_.isNull()) {
        *error = u"the device is gone"_s;
        return false;
    }
    QAudioFormat format = PcmConverter::service_format();
    if (!device_.isFormatSupported(format))
        format = device_.preferredFormat();
    converter_.emplace(format);

    source_ = new QAudioSource(device_, format, this);
    source_->setBufferSize(format.bytesForDuration(qint64(CAPTURE_PERIOD_MS) * 1000));
    connect(source_, &QAudioSource::stateChanged, this, &AudioCapture::on_state_changed);
    io_ = source_->start();
    if (!io_ || source_->error() != QAudio::NoError) {
        *error = audio_error_text(source_->error() != QAudio::NoError ? source_->error() : QAudio::OpenError);
        source_->disconnect(this);
        delete source_;
        source_ = nullptr;
        io_ = nullptr;
        return false;
    }
    connect(io_, &QIODevice::readyRead, this, &AudioCapture::on_ready_read);
    return true;
}

void AudioCapture::stop() {
    if (!source_)
        return;
    stopping_ = true;
    source_->disconnect(this);
    if (io_)
        io_->disconnect(this);
    source_->stop();
    delete source_; // takes the reading device with it
    source_ = nullptr;
    io_ = nullptr;
}

void AudioCapture::on_ready_read() {
    if (!io_)
        return;
    const QByteArray raw = io_->readAll();
    if (raw.isEmpty())
        return;
    const QByteArray pcm = converter_->convert(raw);
    if (!pcm.isEmpty())
        emit audio(pcm);
}

void AudioCapture::on_state_changed() {
    if (stopping_ || !source_)
        return;
    if (source_->state() == QAudio::StoppedState && source_->error() != QAudio::NoError) {
        // Told from the event loop, not from inside the source's own signal: the receiver may stop
        // and so delete the source.
        const QString reason = audio_error_text(source_->error());
        QMetaObject::invokeMethod(
            this, [this, reason] { emit failed(reason); }, Qt::QueuedConnection);
    }
}

} // namespace vantri::speech::detail
