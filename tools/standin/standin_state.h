#pragma once

// What the stand-in services share between their server thread and the tests: the settings, the
// scripted faults, and the record of every request seen. Every member function is thread-safe.

#include "platform/edge/edge_token.h"
#include "tools/standin/http_server.h"
#include "tools/standin/setting_table.h"
#include "tools/standin/speech_state.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <functional>
#include <optional>

namespace vantri::standin {

// The demo keys that the key service hands out and that the other stand-ins accept.
inline constexpr char DEMO_AZURE_KEY[] = "standin-azure-key-7c1f04b2d9e3";
inline constexpr char DEMO_AZURE_REGION[] = "eastus";
inline constexpr char DEMO_ELEVEN_KEY[] = "sk_standin_eleven_5b8e2a91c4d7";
inline constexpr char DEFAULT_KEY_SERVICE_TOKEN[] = "demo-token";

// The routes that faults can be scripted for.
enum class Route {
    KeyService,
    EdgeVoices,
    EdgeSynthesis,
    ElevenVoices,
    ElevenTts,
    SpeechRecognition,
    SpeechToken,
    Control,
    Unknown
};
// "keys", "edge.voices", "edge.synthesis", "eleven.voices", "eleven.tts", "stt", "stt.token",
// "control", "unknown".
QString route_name(Route route);
std::optional<Route> route_from_name(const QString& name);

// One scripted HTTP reply. A script is taken by the next request on its route. Fields left at
// their defaults keep the service's own answer:
// - status 0 and no body: the normal answer, with only the delays, the cut or the silence applied;
// - status 0 with a body or preset: the normal checks run first (keys, tokens); when they pass,
//   the reply is 200 with that body instead of the normal one;
// - status N: that status whatever the request, with the route's own error body for N unless a
//   body or preset is given (on the Edge synthesis route, 101 is not scriptable; any other status
//   refuses the upgrade).
struct ReplyScript {
    int status = 0;
    std::optional<QByteArray> body;
    QByteArray content_type;            // with body; default application/json
    QString preset;                     // a named body (see StandinState::preset_body)
    HeaderList headers;                 // extra reply headers (e.g. Retry-After)
    int delay_ms = 0;                   // before the status line
    int chunk_delay_ms = -1;            // between body chunks; -1: the route's own
    int piece_bytes = 0;                // the body goes out in pieces of this size; 0: the route's own
    qint64 close_after_body_bytes = -1; // cut the connection mid-body (an orderly close)
    qint64 reset_after_body_bytes = -1; // reset the connection mid-body (no orderly close)
    qint64 pad_to_bytes = 0;            // blanks follow the body until it is this long
    bool endless = false;               // blanks follow the body for ever
    bool silent = false;                // never answer
    bool garbage = false;               // answer with bytes that are not HTTP, then close

    static std::optional<ReplyScript> from_json(const QJsonObject& object, QString* error);
    QJsonObject to_json() const;
};

// What one Edge synthesis turn does after a valid ssml frame.
enum class EdgeTurnFault {
    None,
    NoAudio,                // turn.start, response, turn.end, no audio at all
    CloseBeforeTurnEnd,     // some audio frames, then the connection closes
    CloseBeforeAnyFrame,    // the connection closes before any reply frame
    Silence,                // nothing is sent; the connection stays open
    SilenceAfterAudio,      // audio frames, then nothing more (no end frame, no turn.end)
    ShortBinaryFrame,       // a binary frame of one byte
    HeaderLengthTooBig,     // a binary frame whose header length exceeds the frame
    WrongPath,              // an audio frame with Path:audio.x
    WrongContentType,       // an audio frame with Content-Type:audio/wav
    EmptyAudioMpeg,         // an audio/mpeg frame with no data
    DataWithoutContentType, // data in a frame that has no Content-Type
    UnknownTextPath,        // a text frame with Path:unknown.path
    GarbageFrame,           // bytes that are no valid WebSocket frame
    ResetMidFrame,          // audio frames, then half of one, then the connection is reset
    Trickle,                // the whole turn, one byte a second
    HugeAudio,              // 50 MB of audio frames (the turn's audio over and over), then the end
    EndlessAudio,           // audio frames (the turn's audio over and over) for ever
};
QString edge_fault_name(EdgeTurnFault fault);
std::optional<EdgeTurnFault> edge_fault_from_name(const QString& name);

// The stand-ins' settings (the recognition stand-in's are its own, in SpeechSettings): type, member,
// name in the control endpoint, default, and whether GET /_standin/faults lists it.
#define VANTRI_STANDIN_SETTINGS(SETTING)                                                                     \
    /* the token form the Edge stand-in takes */                                                             \
    SETTING(edge::TokenVersion, edge_token_version, "edge_token", edge::TokenVersion::V2, LISTED)            \
    /* the stand-in's own clock = system clock + skew */                                                     \
    SETTING(qint64, clock_skew_seconds, "clock_skew_seconds", 0, LISTED)                                     \
    /* the previous window's token is still taken this long */                                               \
    SETTING(int, token_grace_seconds, "token_grace_seconds", 5, LISTED)                                      \
    /* a ConnectionId in the query = 32 hex digits (never required) */                                       \
    SETTING(bool, check_connection_id, "check_connection_id", true, LISTED)                                  \
    /* Origin = the read-aloud extension */                                                                  \
    SETTING(bool, check_origin, "check_origin", false, LISTED)                                               \
    /* User-Agent names Edg/ */                                                                              \
    SETTING(bool, check_user_agent, "check_user_agent", false, LISTED)                                       \
    /* Cookie carries muid=<32 upper hex> */                                                                 \
    SETTING(bool, check_muid, "check_muid", false, LISTED)                                                   \
    SETTING(QByteArray, key_service_token, "key_service_token", DEFAULT_KEY_SERVICE_TOKEN, UNLISTED)         \
    /* the one xi-api-key that ElevenLabs takes */                                                           \
    SETTING(QByteArray, eleven_key, "eleven_key", DEMO_ELEVEN_KEY, UNLISTED)                                 \
    /* new connections are not read for this long */                                                         \
    SETTING(int, accept_delay_ms, "accept_delay_ms", 0, LISTED)                                              \
    /* between the chunks of a text-to-speech reply */                                                       \
    SETTING(int, eleven_chunk_delay_ms, "eleven_chunk_delay_ms", 15, LISTED)                                 \
    /* {"detail":{"status","message"}} instead of the current envelope */                                    \
    SETTING(bool, eleven_legacy_errors, "eleven_legacy_errors", false, LISTED)                               \
    /* 0: no limit; else a request beyond it gets 429 */                                                     \
    SETTING(int, eleven_concurrency_limit, "eleven_concurrency_limit", 0, LISTED)                            \
    /* between Edge reply frames */                                                                          \
    SETTING(int, edge_frame_delay_ms, "edge_frame_delay_ms", 0, LISTED)

struct Settings {
    VANTRI_SETTINGS(VANTRI_STANDIN_SETTINGS)

    QJsonObject to_json() const; // the listed ones
};

struct RecordedRequest {
    Route route = Route::Unknown;
    QByteArray method;
    QByteArray path;  // percent-encoded, as sent
    QByteArray query; // without '?'
    bool has_query = false;
    HeaderList headers;
    QByteArray body;
    int status = 0;  // -1: not answered (silence)
    QByteArray note; // why, for refusals and scripted faults
    quint64 connection_id = 0;
    qint64 time_ms = 0; // since the epoch, system clock

    QByteArray header(const QByteArray& name) const;
    bool has_header(const QByteArray& name) const;
    QJsonObject to_json() const;
};

// One WebSocket message that a client sent on the Edge synthesis socket.
struct RecordedMessage {
    quint64 connection_id = 0;
    bool binary = false;
    QByteArray data;
    QByteArray path; // the Path header of a text message, if any
    QByteArray note; // why the stand-in refused it, if it did

    QJsonObject to_json() const;
};

class StandinState {
public:
    explicit StandinState(const Settings& initial = Settings());

    Settings settings() const;
    void set_settings(const Settings& settings);
    void update_settings(const std::function<void(Settings&)>& change);

    // The stand-in's own clock: UNIX seconds, system clock plus the skew.
    qint64 now() const;

    // Faults.
    void script_replies(Route route, const QList<ReplyScript>& scripts); // appended to the queue
    void set_route_default(Route route, const std::optional<ReplyScript>& script);
    // The script for the next request on the route: the queue's head, else the route's default.
    std::optional<ReplyScript> take_reply_script(Route route);
    void script_edge_turns(const QList<EdgeTurnFault>& faults); // appended to the queue
    void set_edge_turn_default(EdgeTurnFault fault);
    EdgeTurnFault take_edge_turn_fault();
    void clear_faults(); // scripts, defaults, Edge faults and speech scripts; settings stay
    void reset();        // faults and records, and the settings back to the initial ones

    // Applies a JSON fault script (the control endpoint's format; see standin_server.h).
    bool apply_json(const QJsonObject& object, QString* error);
    // The "close now" of the last script's "speech" member, once, for the server thread to act on.
    std::optional<CloseNow> take_pending_close_now();

    // The speech recognition stand-in's own settings, scripts and frames.
    SpeechState& speech() { return speech_; }
    const SpeechState& speech() const { return speech_; }
    QJsonObject faults_to_json() const;

    // A named body: keys presets ("garbage", "not_json", "array", "no_keys", "keys_null",
    // "keys_false", "keys_zero", "keys_empty_text", "keys_empty_array", "keys_empty_object",
    // "empty_object", "extra_members", "keys_partial") and ElevenLabs voice list presets
    // ("carter_case_blanks", "no_carter", "no_voices", "voices_null", "empty_list", "not_json",
    // "array", "garbage"). Empty when the preset is unknown for the route.
    static std::optional<QByteArray> preset_body(Route route, const QString& preset);

    // Records.
    void record(const RecordedRequest& request);
    void record_message(const RecordedMessage& message);
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(Route route) const;
    QList<RecordedMessage> messages() const;
    void clear_records();
    // Waits until at least `count` requests (on the route, or any when Unknown) are recorded.
    bool wait_for_requests(int count, int timeout_ms, Route route = Route::Unknown) const;

    // ElevenLabs concurrency: counts requests whose replies are being produced.
    bool eleven_enter();
    void eleven_leave();
    int eleven_in_flight() const;

private:
    int count_locked(Route route) const;
    void clear_faults_keeping_speech();

    mutable QMutex mutex_;
    mutable QWaitCondition recorded_;
    Settings initial_;
    Settings settings_;
    QHash<int, QList<ReplyScript>> scripts_;
    QHash<int, ReplyScript> defaults_;
    QList<EdgeTurnFault> edge_turns_;
    EdgeTurnFault edge_default_ = EdgeTurnFault::None;
    QList<RecordedRequest> requests_;
    QList<RecordedMessage> messages_;
    int eleven_in_flight_ = 0;
    SpeechState speech_{DEMO_AZURE_KEY};
    std::optional<CloseNow> pending_close_now_;
};

} // namespace vantri::standin
