#pragma once

#include "speech_out/audio_file_registry.h"
#include "speech_out/audio_player.h"

#include <QAudioDevice>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace vantri::speech_out {

// Plays announced audio files one after another, in order, on one player, and deletes each file
// 2000 ms after it has played. A file that cannot be played is logged and passed over the same
// way, so the queue never stalls. Lives on the GUI thread.
class PlaybackQueue : public QObject {
    Q_OBJECT
public:
    PlaybackQueue(AudioPlayer& player, AudioFileRegistry& files, QObject* parent = nullptr);

    // Files announced and not yet handed to the player, oldest first.
    const QStringList& play_queue() const { return play_queue_; }
    // From the moment a file is handed to the player until it has ended (or failed).
    bool is_playing() const { return is_playing_; }

    void play_file(const QString& path);
    void _play_next();
    void _on_media_status(AudioPlayer::MediaStatus status);

    // At the end of the program: deletes at once the played files still waiting for their
    // deletion, which no later run would remove. Files not yet played are left alone.
    void delete_played_files();

    // Moves playback to device with the volume of the current output. Returns the new output (a
    // child of the old one's parent), or nullptr when the device cannot be used; the player then
    // keeps its output. Logs the failure. The device is opened on the audio thread: should that
    // fail, the failure is logged then and the player goes back to its output (audio_output_changed).
    AudioOutput* set_output_device(const QAudioDevice& device);

signals:
    // The player went back to this output after a device change that could not be made.
    void audio_output_changed(vantri::speech_out::AudioOutput* output);

private:
    // Releases the current file, schedules its deletion and starts the next one.
    void finish_current();
    void delete_later(const QString& path);
    void on_output_moved(AudioOutput* output, AudioOutput* replaced);
    void on_output_failed(AudioOutput* output, AudioOutput* kept, const QString& reason);

    AudioPlayer& player_;
    AudioFileRegistry& files_;
    QStringList play_queue_;
    bool is_playing_ = false;
    QString current_;
    QStringList awaiting_deletion_; // played, deleted when their time comes
    QList<QPointer<AudioOutput>> requested_; // outputs of device changes not yet answered
};

} // namespace vantri::speech_out
