#pragma once

#include "speech_out/audio_output.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

class QThread;

namespace vantri::speech_out {

class AudioEngine;

// Plays one local MP3 file at a time on its audio output. The file is decoded, and its samples
// written to the device, on an audio thread of the player's own: no call here waits on the file
// or on the sound server, so the GUI thread never hangs on either. The device's stream stays open
// from file to file. Lives on the GUI thread; every status change arrives from its event loop,
// never inside one of these calls, except NoMedia and LoadingMedia, which set_source gives at once.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    enum MediaStatus {
        NoMedia,      // no source
        LoadingMedia, // the source is being opened
        LoadedMedia,  // the source holds audio and can be played
        EndOfMedia,   // its last sample has been played out
        InvalidMedia, // it cannot be played: error_text() says why
    };
    Q_ENUM(MediaStatus)

    explicit AudioPlayer(QObject* parent = nullptr);
    // Ends and joins the audio thread.
    ~AudioPlayer() override;

    QUrl source() const { return source_; }
    // A local file, or an empty URL for none; a file that was playing stops.
    void set_source(const QUrl& source);
    // Plays the source from its start (again, after its end or a stop).
    void play();
    // Stops the source; what the device already holds (at most its buffer) plays out.
    void stop();
    MediaStatus media_status() const { return status_; }
    // Why the source is InvalidMedia.
    QString error_text() const { return error_; }

    AudioOutput* audio_output() const { return output_; }
    // Moves the sound to output's device: the file playing goes on there. The device is opened
    // on the audio thread; until it is, the sound stays where it was. When it cannot be opened,
    // the player goes back to the output it had (outputFailed).
    void set_audio_output(AudioOutput* output);

signals:
    void mediaStatusChanged(vantri::speech_out::AudioPlayer::MediaStatus status);
    // output is in use; replaced, the output it took over from, no longer is (null: none).
    void outputMoved(vantri::speech_out::AudioOutput* output, vantri::speech_out::AudioOutput* replaced);
    // output's device could not be opened; the player is on kept again (null: none).
    void outputFailed(vantri::speech_out::AudioOutput* output, vantri::speech_out::AudioOutput* kept,
                      const QString& reason);

private:
    void set_status(MediaStatus status);
    void load();
    void watch_engine();
    void on_loaded(quint64 serial);
    void on_invalid(quint64 serial, const QString& reason);
    void on_ended(quint64 serial);
    void on_progressed(quint64 serial);
    void on_output_changed(quint64 change, bool moved, const QString& reason);
    void on_engine_silent();
    void on_volume_changed(float volume);
    // A new serial: reports about earlier ones are stale, and the engine drops their files.
    void next_serial();

    std::unique_ptr<QThread> thread_;
    AudioEngine* engine_ = nullptr; // lives on thread_
    QUrl source_;
    MediaStatus status_ = NoMedia;
    QString error_;
    std::shared_ptr<std::atomic<quint64>> wanted_serial_; // serial_, for the audio thread
    quint64 serial_ = 0; // of the file the engine holds now; earlier reports are stale
    bool engine_has_file_ = false;
    bool playing_ = false;
    QTimer answer_timer_; // the engine has not answered for too long
    QPointer<AudioOutput> output_;
    QPointer<AudioOutput> confirmed_; // the output the sound goes to, as the engine confirmed
    quint64 change_ = 0;
    QHash<quint64, QPointer<AudioOutput>> changes_; // device changes the engine has yet to answer
};

} // namespace vantri::speech_out
