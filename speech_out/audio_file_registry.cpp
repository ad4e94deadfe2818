#include "speech_out/audio_file_registry.h"

namespace vantri::speech_out {

bool AudioFileRegistry::claim(const QString& path) {
    std::lock_guard lock(mutex_);
    if (in_use_.contains(path))
        return false;
    in_use_.insert(path);
    return true;
}

void AudioFileRegistry::release(const QString& path) {
    std::lock_guard lock(mutex_);
    in_use_.remove(path);
}

bool AudioFileRegistry::in_use(const QString& path) const {
    std::lock_guard lock(mutex_);
    return in_use_.contains(path);
}

} // namespace vantri::speech_out
