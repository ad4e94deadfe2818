#pragma once

#include <QAudioDevice>
#include <QObject>

namespace vantri::speech_out {

// Where a player's sound goes: an output device and a volume. A null device stands for the
// system's default output, resolved when the sound is opened. Lives on the GUI thread.
class AudioOutput : public QObject {
    Q_OBJECT
public:
    explicit AudioOutput(QObject* parent = nullptr);
    AudioOutput(const QAudioDevice& device, QObject* parent = nullptr);

    QAudioDevice device() const { return device_; }
    float volume() const { return volume_; }
    // From 0.0 (silent) to 1.0 (full, the samples as they are).
    void set_volume(float volume);

signals:
    void volumeChanged(float volume);

private:
    QAudioDevice device_;
    float volume_ = 1.0f;
};

} // namespace vantri::speech_out
