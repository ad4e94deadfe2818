#pragma once

#include "speech_out/audio_file_registry.h"

#include <QAudioDevice>
#include <QMediaPlayer>
#include <QObject>
#include <QStringList>

class QAudioOutput;

namespace vantri::speech_out {

// Plays announced audio files one after another, in order, on one media player, and deletes each
// file 2000 ms after it has played. A file that cannot be played is passed over the same way, so
// the queue never stalls. Lives on the GUI thread.
class PlaybackQueue : public QObject {
    Q_OBJECT
public:
    PlaybackQueue(QMediaPlayer& player, AudioFileRegistry& files, QObject* parent = nullptr);

    // Files announced and not yet handed to the player, oldest first.
    const QStringList& play_queue() const { return play_queue_; }
    // From the moment a file is handed to the player until it has ended (or failed).
    bool is_playing() const { return is_playing_; }

    void play_file(const QString& path);
    void _play_next();
    void _on_media_status(QMediaPlayer::MediaStatus status);

    // At the end of the program: deletes at once the played files still waiting for their
    // deletion, which no later run would remove. Files not yet played are left alone.
    void delete_played_files();

    // Moves playback to device with the volume of the current output. Returns the new output (a
    // child of the old one's parent), or nullptr when the device could not be applied; the
    // player then keeps its output. Logs the failure.
    QAudioOutput* set_output_device(const QAudioDevice& device);

private:
    void on_player_error(QMediaPlayer::Error error, const QString& description);
    // A file that cannot be played: logged, then treated like its end.
    void pass_over_current(const QString& reason);
    void judge_later(quint64 number, const QString& reason, int checks_left);
    // Releases the current file, schedules its deletion and starts the next one.
    void finish_current();
    void delete_later(const QString& path);

    QMediaPlayer& player_;
    AudioFileRegistry& files_;
    QStringList play_queue_;
    bool is_playing_ = false;
    QString current_;
    quint64 playing_number_ = 0;    // counts the files handed to the player
    quint64 passing_over_ = 0;      // the file being passed over, by its number
    bool restarted_ = false;        // the current file was started again after a false end
    QStringList awaiting_deletion_; // played, deleted when their time comes
};

} // namespace vantri::speech_out
