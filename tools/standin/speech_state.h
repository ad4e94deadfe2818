#pragma once

// What the speech recognition stand-in shares between its server thread and the tests: its
// settings, the scripted phrases and connection faults, the tokens it handed out, and the record
// of every frame. Thread-safe.

#include "tools/standin/http_server.h"
#include "tools/standin/setting_table.h"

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

inline constexpr char SPEECH_ISSUE_TOKEN_PATH[] = "/sts/v1.0/issueToken";

// The recognition stand-in's settings (see setting_table.h): type, member, name in the control
// endpoint's "speech" settings, default, and whether GET /_standin/faults lists it.
#define VANTRI_SPEECH_SETTINGS(SETTING)                                                                      \
    /* the one subscription key taken (the key service's demo key, set by SpeechState) */                    \
    SETTING(QByteArray, key, "key", QByteArray(), UNLISTED)                                                  \
    /* RMS (full scale 1.0) of a 20 ms window that counts as sound */                                        \
    SETTING(double, threshold, "threshold", 0.02, LISTED)                                                    \
    /* shorter stretches of sound are noise, not speech */                                                   \
    SETTING(int, min_ms, "min_ms", 150, LISTED)                                                              \
    /* this much silence ends a stretch */                                                                   \
    SETTING(int, gap_ms, "gap_ms", 500, LISTED)                                                              \
    /* a hypothesis every this much speech */                                                                \
    SETTING(int, hypothesis_ms, "hypothesis_ms", 300, LISTED)                                                \
    /* a turn ends after this much silence (0: never) */                                                     \
    SETTING(int, silence_turn_end_ms, "silence_turn_end_ms", 10000, LISTED)                                  \
    /* no frame either way for this long: close 1000 */                                                      \
    SETTING(int, idle_timeout_ms, "idle_timeout_ms", 180000, LISTED)                                         \
    /* unless the query's maxConnectionDurationSecs says otherwise */                                        \
    SETTING(int, default_max_connection_s, "default_max_connection_s", 600, LISTED)

struct SpeechSettings {
    VANTRI_SETTINGS(VANTRI_SPEECH_SETTINGS)

    QJsonObject to_json() const; // the listed ones
};

// The final phrase given to the next stretch of speech.
struct PhraseScript {
    QByteArray status = "Success"; // a RecognitionStatus name
    std::optional<QString> text;   // Success: the display text (default: what was heard)
};

// A broken answer: what a connection sends in place of its first message (turn.start), before
// it could answer any speech.
enum class SpeechConnectionFault {
    None,
    Garbage,        // bytes that are no valid WebSocket frame
    CutShort,       // half of the message, then the TCP connection closed in order, no close frame
    ResetMidFrame,  // half of the message, then the connection reset
    HugeMessage,    // the message as one text message of 50 MB (padded with blanks), then on as usual
    EndlessMessage, // the message as the first fragment of one that never ends
};
// "none", "garbage", "cut_short", "reset_mid_frame", "huge_message", "endless_message".
QString speech_fault_name(SpeechConnectionFault fault);
std::optional<SpeechConnectionFault> speech_fault_from_name(const QString& name);

// What one accepted connection does besides answering speech.
struct ConnectionScript {
    int close_after_ms = -1; // close (or drop) this long after the upgrade
    int code = 1011;
    QByteArray reason = "Internal server error";
    bool drop = false;   // end the TCP connection with no close frame
    bool silent = false; // answer nothing at all (no turn.start, no phrases, no turn.end)
    SpeechConnectionFault fault = SpeechConnectionFault::None;
};

// A close of every open connection, at once.
struct CloseNow {
    int code = 1011;
    QByteArray reason = "Internal server error";
    bool drop = false;
};

// One frame on a recognition connection, either way, or its close.
struct SpeechFrame {
    enum class Kind { Text, Binary, Close };
    quint64 connection = 0;   // the stand-in's number for the TCP connection
    QByteArray connection_id; // X-ConnectionId of the upgrade
    bool from_client = true;
    Kind kind = Kind::Text;
    QByteArray path;       // Path header ("audio" for audio)
    QByteArray request_id; // X-RequestId header
    QByteArray content_type;
    HeaderList headers; // every header line of the message, in order
    QByteArray body;    // text body, or the binary payload (audio)
    int close_code = 0; // Close: the code (1005 none, 1006 lost without a close frame)
    QByteArray note;    // why the stand-in refused it, when it did
    qint64 time_us = 0; // system clock, microseconds since the epoch
    // speech.phrase sent for a stretch of speech: when the audio holding its last sound arrived.
    qint64 speech_end_arrived_us = 0;

    QJsonObject to_json() const;
};

class SpeechState {
public:
    explicit SpeechState(QByteArray key);

    SpeechSettings settings() const;
    void update_settings(const std::function<void(SpeechSettings&)>& change);

    void script_phrases(const QList<PhraseScript>& phrases); // appended
    // The next phrase: looked at when speech begins (for the hypotheses), taken when its final
    // phrase is sent, so that a connection that goes in the middle leaves it to the next.
    std::optional<PhraseScript> peek_phrase() const;
    std::optional<PhraseScript> take_phrase();
    void script_connections(const QList<ConnectionScript>& connections); // appended
    // Used while the queue of connection scripts is empty (none: a plain connection).
    void set_connection_default(const std::optional<ConnectionScript>& connection);
    ConnectionScript take_connection();
    void clear_scripts();
    void reset(); // scripts, records and tokens; settings back to the initial ones

    // Applies the "speech" member of a fault script; close_now (if any) is handed back to act on.
    bool apply_json(const QJsonObject& object, std::optional<CloseNow>* close_now, QString* error);
    QJsonObject scripts_to_json() const;

    // Tokens from the issueToken route: valid for 10 minutes.
    QByteArray issue_token();
    bool token_valid(const QByteArray& token) const;

    // The most recent frames (bodies up to 32 MiB in all).
    void record(const SpeechFrame& frame);
    QList<SpeechFrame> frames() const;
    void clear_records();
    // Waits until `predicate` holds for the record (checked at every new frame, on a snapshot, so
    // that the server is never held up by it).
    bool wait_for(const std::function<bool(const QList<SpeechFrame>&)>& predicate, int timeout_ms) const;

private:
    mutable QMutex mutex_;
    mutable QWaitCondition recorded_;
    SpeechSettings initial_;
    SpeechSettings settings_;
    QList<PhraseScript> phrases_;
    QList<ConnectionScript> connections_;
    std::optional<ConnectionScript> connection_default_;
    QHash<QByteArray, qint64> tokens_; // token -> expiry (ms since the epoch)
    QList<SpeechFrame> frames_;
    qint64 recorded_bytes_ = 0;
};

// Microseconds since the epoch, system clock.
qint64 now_us();

} // namespace vantri::standin
