#pragma once

#include "platform/speech/event_signal.h"

#include <QAudioDevice>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// Our client of Azure Speech continuous recognition (in place of Microsoft's speech SDK, which is
// not available here): the speech configuration, the audio configuration, and the recognizer with
// its four events. It speaks the service's WebSocket protocol itself and captures the microphone
// with Qt Multimedia, both on a thread of its own, from which it raises its events.
//
// Failures of the calls that build the configurations and the recognizer are thrown as
// VantriError of kind "SpeechClientError"; their messages never hold the key.
namespace vantri::speech {

// Whether the recognition client can be used in this build (it is always built in).
bool recognition_client_available();

// The service to recognize with: the subscription key and the region.
struct SpeechConfig {
    // The address is wss://{region}.stt.speech.microsoft.com (".azure.cn" for regions starting
    // "china", ".azure.us" for "usgov") on the conversation path, or VANTRI_SPEECH_ENDPOINT
    // whole when it is set. Fails for an empty key, for a region that cannot be part of a host
    // name, and for a VANTRI_SPEECH_ENDPOINT that is not a ws:// or wss:// address.
    static SpeechConfig from_subscription(const QString& key, const QString& region);

    QString key;
    QString region;
    QUrl endpoint;    // without the query the recognizer adds
    QString language; // "en-US"
};

// The microphone to listen to.
class AudioConfig {
public:
    // Qt's default audio input. Fails when there is none.
    static AudioConfig from_default_microphone();
    // The audio input whose description is exactly device_name. Fails when there is none.
    static AudioConfig from_microphone_input(const QString& device_name);

    const QAudioDevice& device() const { return device_; }

private:
    explicit AudioConfig(QAudioDevice device) : device_(std::move(device)) {}
    QAudioDevice device_;
};

enum class ResultReason { RecognizedSpeech, NoMatch };

struct RecognitionResult {
    ResultReason reason = ResultReason::NoMatch;
    QString text;        // the phrase's display text; empty for NoMatch
    qint64 offset = 0;   // 100-ns ticks since recognition began
    qint64 duration = 0; // 100-ns ticks
};

struct RecognitionEventArgs {
    QString session_id;
    RecognitionResult result;
};

struct SessionEventArgs {
    QString session_id; // the connection id
};

enum class CancellationReason { Error, EndOfStream };
enum class CancellationErrorCode {
    NoError,
    AuthenticationFailure,
    BadRequestParameters,
    TooManyRequests,
    ConnectionFailure,
    ServiceTimeout,
    ServiceError,
    RuntimeError,
    Forbidden,
};
// "Error", "EndOfStream"; "ConnectionFailure", ... as the log writes them.
QString reason_name(CancellationReason reason);
QString error_code_name(CancellationErrorCode code);

struct CancellationEventArgs {
    QString session_id;
    std::optional<CancellationReason> reason;
    CancellationErrorCode error_code = CancellationErrorCode::NoError;
    std::optional<QString> error_details;
};

namespace detail {
class ClientThread;
}

// Continuous recognition of one microphone. Starting and stopping return at once; the work is
// done on the client's thread, which raises the events:
// - session_started when the connection to the service first opens (not again on a reconnect);
// - recognized for every final phrase (NoMatch ones too, with an empty text);
// - canceled when recognition cannot go on (refused connection, fatal close, too many drops in a
//   row, an error phrase, a microphone that fails); recognition then ends;
// - session_stopped last, when the connection of a started session is closed.
// A dropped connection, or a close the service means as transient (1000, 1001, 1011, ...), is
// opened again at once under the same connection id, and the audio since the end of the last
// recognized phrase is sent again, so nothing said across the drop is lost.
class SpeechRecognizer {
public:
    SpeechRecognizer(const SpeechConfig& speech, const AudioConfig& audio);
    // Ends whatever still runs at once (no close handshake, no wait for the service) and joins the
    // client thread; no handler is called once it has returned.
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    EventSignal<RecognitionEventArgs> recognized;
    EventSignal<SessionEventArgs> session_started;
    EventSignal<SessionEventArgs> session_stopped;
    EventSignal<CancellationEventArgs> canceled;

    // Opens the microphone and the connection on the client thread. Ignored while a recognition
    // of this recognizer still runs.
    void start_continuous_recognition_async();
    // Once this has returned, no more sound is taken from the microphone. The client then sends
    // what it had taken, ends the audio stream, waits a bounded time for the service to end its
    // turn (its last phrases are still raised), closes the connection with 1000 and raises
    // session_stopped.
    void stop_continuous_recognition_async();

    const SpeechConfig& speech_config() const { return speech_; }
    const AudioConfig& audio_config() const { return audio_; }

    // True when no recognition runs: never started, or the last event of the last one raised.
    bool is_idle() const;
    bool wait_until_idle(int timeout_ms) const;

private:
    SpeechConfig speech_;
    AudioConfig audio_;
    std::unique_ptr<detail::ClientThread> client_;
};

} // namespace vantri::speech
