#pragma once

// The stand-in services. Each answers the requests of its routes on the server thread; they share
// the state (settings, faults, records) and the MP3 worker.

#include "tools/standin/http_server.h"
#include "tools/standin/standin_state.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <optional>

namespace vantri::standin {

class Mp3Worker;
class EdgeSession;

inline constexpr char EDGE_VOICE_LIST_PATH[] = "/consumer/speech/synthesize/readaloud/voices/list";
inline constexpr char EDGE_SYNTHESIS_PATH[] = "/consumer/speech/synthesize/readaloud/edge/v1";
inline constexpr char KEY_SERVICE_PATH[] = "/get-keys";

// Random lower-case hex digits.
QByteArray random_hex(int digits);
// Applies a script's delays, cut, silence, garbage and extra headers to a reply.
void apply_transport(const std::optional<ReplyScript>& script, HttpResponse& response);
// The body of a scripted reply: the script's body or preset, if it has one.
std::optional<QByteArray> script_body(Route route, const std::optional<ReplyScript>& script);

// GET /get-keys with "Authorization: Bearer <token>".
class KeyService {
public:
    explicit KeyService(StandinState* state) : state_(state) {}
    void handle(const HttpRequest& request, HttpConnection* connection);
    static QByteArray keys_json();

private:
    StandinState* state_;
};

// Edge read-aloud: the voice list and the synthesis WebSocket.
class EdgeService : public QObject {
public:
    EdgeService(StandinState* state, Mp3Worker* mp3, QObject* parent = nullptr);
    ~EdgeService() override;

    void handle_voice_list(const HttpRequest& request, HttpConnection* connection);
    void handle_synthesis(const HttpRequest& request, HttpConnection* connection);
    void close_all();

    // Why the token and version in these query values are refused (empty: accepted), against
    // the stand-in's own clock.
    QByteArray token_problem(const QByteArray& gec, const QByteArray& version) const;

private:
    QByteArray header_problem(const HttpRequest& request) const;
    HttpResponse forbidden(const QByteArray& note) const;

    StandinState* state_;
    Mp3Worker* mp3_;
    QList<QPointer<EdgeSession>> sessions_;
};

// ElevenLabs: GET /v1/voices (and /v2/voices), POST /v1/text-to-speech/{voice_id}[/stream].
class ElevenLabsService : public QObject {
public:
    ElevenLabsService(StandinState* state, Mp3Worker* mp3, QObject* parent = nullptr);

    void handle_voices(const HttpRequest& request, HttpConnection* connection);
    void handle_tts(const HttpRequest& request, HttpConnection* connection);

    // An error reply in the configured envelope.
    HttpResponse error(int status, const QByteArray& code, const QByteArray& message,
                       const QByteArray& type = {}) const;
    HttpResponse scripted_error(int status) const;

private:
    StandinState* state_;
    Mp3Worker* mp3_;
};

} // namespace vantri::standin
