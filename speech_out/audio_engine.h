#pragma once

#include "speech_out/mp3_decoder.h"
#include "speech_out/output_stream.h"
#include "speech_out/resampler.h"

#include <QAudioDevice>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

namespace vantri::speech_out {

// The audio thread's half of the player: decodes the current file and writes its samples into
// the output stream, and tells when the file has been heard to its end. Every file the player is
// given carries a serial number; every report names it, so that the player can tell a late
// report about an earlier file from one about the file it has now. The player also publishes the
// serial it wants now: a file it has given up on (the audio thread was stuck) is never started
// once the thread runs again. Lives on the audio thread; all of its slots are called by queued
// connection.
class AudioEngine : public QObject {
    Q_OBJECT
public:
    explicit AudioEngine(std::shared_ptr<const std::atomic<quint64>> wanted_serial);
    ~AudioEngine() override;

public slots:
    void load(quint64 serial, const QString& path);
    void play(quint64 serial);
    void stop(quint64 serial);
    // Opens the stream on device (the first call), or moves the sound there: the file playing goes
    // on where it was. The stream stays open from file to file, so nothing starts cold.
    void set_output(quint64 change, const QAudioDevice& device, float volume);
    void set_volume(float volume);
    // Closes the stream and ends the thread's event loop.
    void shut_down();

signals:
    void loaded(quint64 serial);
    // The file cannot be played: not found, not audio, or no output to play it on.
    void invalid(quint64 serial, const QString& reason);
    // Its last sample has been played out.
    void ended(quint64 serial);
    // Now and then while a file plays: the sound goes out.
    void progressed(quint64 serial);
    // The outcome of a device change: on failure the sound stays where it was.
    void output_changed(quint64 change, bool moved, const QString& reason);

private:
    struct File {
        quint64 serial = 0;
        Mp3Decoder decoder;
        std::unique_ptr<Resampler> resampler;
        std::vector<float> ready; // converted, not yet written
        bool playing = false;
        bool touched = false;    // decoding has begun: a new start must rewind
        bool decoded = false;    // everything is in ready or written
        qint64 start_frame = -1; // stream position of its first frame
        qint64 end_frame = -1;   // stream position after its last frame, once all is written
        qint64 skip_frames = 0;  // output frames to drop before writing (after a device move)
    };

    bool wanted(quint64 serial) const { return serial == wanted_serial_->load(); }
    bool ensure_stream(QString* error);
    // Readies the file for the current stream from second on (0: from the start).
    bool prepare(File& file, double from_second);
    void feed();
    void tick();
    void finish_file();
    void schedule();
    // The stream stopped taking sound: the file playing cannot be heard.
    void drop_dead_stream();

    std::shared_ptr<const std::atomic<quint64>> wanted_serial_;
    std::unique_ptr<OutputStream> stream_;
    QAudioDevice device_; // null: the system's default output
    float volume_ = 1.0f;
    std::unique_ptr<File> file_;
    qint64 sound_end_ = 0; // stream position after the last real sample written
    QTimer feed_timer_;
    QTimer suspend_timer_;
    qint64 last_progress_report_ms_ = 0;
};

} // namespace vantri::speech_out
