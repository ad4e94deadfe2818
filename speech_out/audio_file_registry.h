#pragma once

#include <QSet>
#include <QString>

#include <mutex>

namespace vantri::speech_out {

// The audio file names in use: written and announced, waiting, playing, or waiting for their
// deletion. Every worker numbers its files from 1 again; it passes over names still in use, so a
// file is never overwritten while it matters and a pending deletion never removes a newer file.
// Shared by the synthesis workers (thread) and the playback queue (GUI thread).
class AudioFileRegistry {
public:
    // Marks path as in use; false when it already is.
    bool claim(const QString& path);
    // The file is gone (deleted after playing) or was never announced.
    void release(const QString& path);
    bool in_use(const QString& path) const;

private:
    mutable std::mutex mutex_;
    QSet<QString> in_use_;
};

} // namespace vantri::speech_out
