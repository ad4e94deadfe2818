#include "speech_out/audio_output.h"

#include <algorithm>

namespace vantri::speech_out {

AudioOutput::AudioOutput(QObject* parent) : QObject(parent) {}

AudioOutput::AudioOutput(const QAudioDevice& device, QObject* parent) : QObject(parent), device_(device) {}

void AudioOutput::set_volume(float volume) {
    volume = std::clamp(volume, 0.0f, 1.0f);
    if (volume == volume_)
        return;
    volume_ = volume;
    emit volumeChanged(volume_);
}

} // namespace vantri::speech_out
