#pragma once

#include "platform/speech/pcm_converter.h"

#include <QAudioDevice>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QAudioSource;

namespace vantri::speech::detail {

// One microphone, read with Qt Multimedia on the calling thread (which must run an event loop)
// and handed on as the service's audio (16 kHz, 16-bit, mono). It asks the device for that
// format, and takes the device's own and converts when the device cannot give it.
class AudioCapture : public QObject {
    Q_OBJECT
public:
    explicit AudioCapture(QAudioDevice device, QObject* parent = nullptr);
    ~AudioCapture() override;

    // Opens the device and starts reading. False, with the reason, when it cannot be opened.
    bool start(QString* error);
    void stop();

signals:
    void audio(const QByteArray& pcm);
    // The device stopped or failed after it had started (the sound server went away, ...).
    void failed(const QString& reason);

private:
    void on_ready_read();
    void on_state_changed();

    QAudioDevice device_;
    QAudioSource* source_ = nullptr;
    // The source deletes its reading device itself when it fails.
    QPointer<QIODevice> io_;
    std::optional<PcmConverter> converter_;
    bool stopping_ = false;
};

// The reason for a Qt audio error, for a cancellation text.
QString audio_error_text(int error);

} // namespace vantri::speech::detail
