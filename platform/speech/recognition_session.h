#pragma once

#include "platform/speech/audio_backlog.h"
#include "platform/speech/recognition_frames.h"
#include "platform/speech/speech_recognizer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace vantri::websocket {
class WebSocketClient;
}

namespace vantri::speech {
struct ServiceOutcome;
}

namespace vantri::speech::detail {

class AudioCapture;
class RecognitionSession;

// What the recognizer's callers and its client thread share.
struct ClientControl {
    std::mutex mutex;
    std::condition_variable idle_changed;
    bool idle = true;
    // Set by stop (and by the destructor): from then on no sound is taken from the microphone.
    bool stop_requested = false;
    bool abort_requested = false;
    RecognitionSession* session = nullptr; // while one exists, on the client thread
};

// The four events, raised from the client thread.
struct ClientEvents {
    EventSignal<RecognitionEventArgs>* recognized;
    EventSignal<SessionEventArgs>* session_started;
    EventSignal<SessionEventArgs>* session_stopped;
    EventSignal<CancellationEventArgs>* canceled;
};

// One continuous recognition, on the client thread: the microphone, the connection (opened again
// after a drop), the turns, and the audio kept for a replay. It quits the thread's event loop
// when it is over.
class RecognitionSession : public QObject {
    Q_OBJECT
public:
    RecognitionSession(const SpeechConfig& speech, const AudioConfig& audio, ClientControl& control,
                       ClientEvents events);
    ~RecognitionSession() override;

    // Opens the microphone and the first connection. False when the recognition is already over.
    bool start();
    // The caller asked to stop (the flag is already set): end the audio stream and close.
    void stop();
    // The recognizer goes away: end at once, raise nothing more.
    void abort();
    bool over() const { return over_; }

private:
    enum class Ending { None, Stopping, Canceled };

    void connect_to_service();
    void on_opened();
    void on_refused(int status);
    void on_ended(bool clean_close, const QString& error);
    void on_text(const QByteArray& message);
    void on_phrase(const ServiceOutcome& phrase);
    void on_turn_end();
    void on_audio(const QByteArray& pcm);
    void on_microphone_failed(const QString& reason);

    void begin_turn(bool with_config);
    void pump();
    void send_audio(const QByteArray& payload, bool wav_header = false);
    qint64 replay_start() const;
    void connection_lost(const QString& problem);
    void cancel(CancellationErrorCode code, const QString& details, bool connection_usable);
    void end_stream();
    void finish();
    void quit_thread();
    void drop_socket();

    SpeechConfig speech_;
    AudioConfig audio_;
    ClientControl& control_;
    ClientEvents events_;
    QByteArray connection_id_;
    QString session_id_;

    AudioCapture* capture_ = nullptr;
    websocket::WebSocketClient* socket_ = nullptr;
    QTimer connect_timer_;
    QTimer pace_timer_;
    QTimer turn_end_timer_;
    QElapsedTimer since_last_piece_;
    QDateTime connected_at_;

    AudioBacklog backlog_;
    bool session_started_ = false; // raised session_started
    bool ever_opened_ = false;
    bool open_ = false;         // the current connection is open
    bool in_turn_ = false;      // context and header sent, turn not ended
    bool stream_ended_ = false; // the empty audio message went out in this turn
    int reconnects_ = 0;        // since the last phrase
    QByteArray request_id_;
    qint64 turn_base_ = 0; // stream position of the first byte of this turn's audio
    qint64 send_pos_ = 0;  // stream position of the next byte to send
    qint64 sent_on_connection_ = 0;
    qint64 phrase_end_ = 0; // stream position where the last phrase ended
    Ending ending_ = Ending::None;
    bool over_ = false;
};

} // namespace vantri::speech::detail
