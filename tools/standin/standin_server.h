#pragma once

// StandinServer: local stand-ins of the outside services on one port of 127.0.0.1, speaking their
// real protocols strictly, with scriptable faults and a record of every request.
//
// Routes
//   GET  /get-keys                                              key service (Bearer token)
//   GET  /consumer/speech/synthesize/readaloud/voices/list      Edge read-aloud voice list
//   GET  /consumer/speech/synthesize/readaloud/edge/v1          Edge synthesis (WebSocket upgrade)
//   GET  /v1/voices, /v2/voices                                 ElevenLabs voice list (xi-api-key)
//   POST /v1/text-to-speech/{voice_id}[/stream]                 ElevenLabs synthesis (xi-api-key)
//   GET  /speech/recognition/{interactive,conversation,dictation}/cognitiveservices/v1,
//        /stt/speech/universal/v2                               speech recognition (WebSocket upgrade;
//                                                               Ocp-Apim-Subscription-Key or
//                                                               Authorization: Bearer, header or query)
//   POST /sts/v1.0/issueToken                                   speech token (Ocp-Apim-Subscription-Key)
//   /_standin/...                                               control endpoint, below
//
// Control endpoint (for tests that run the separate program; JSON in and out)
//   GET    /_standin/health     {"ok":true,"port":N}
//   GET    /_standin/faults     the settings and the scripts still queued
//   POST   /_standin/faults     apply a fault script (below); 200 {"ok":true} or 400 {"error":"..."}
//   POST   /_standin/reset      clear scripts and records, and the settings back to the start-up ones
//   GET    /_standin/requests   {"requests":[...],"messages":[...],"speech":[...]} (every request but the
//                               control ones; messages = what clients sent on Edge synthesis sockets;
//                               speech = every frame on recognition sockets, either way, and their closes)
//   DELETE /_standin/requests   clear the records
//
// Fault script (every member optional):
//   {
//     "reset": true,            clear queued scripts and defaults first ("reset_all": settings too)
//     "clear_records": true,
//     "settings": {
//       "edge_token": "v1" | "v2",        token form the Edge stand-in takes
//       "clock_skew_seconds": 600,        the stand-in's clock runs this far ahead (negative: behind)
//       "token_grace_seconds": 5,         previous window's token still taken this long after a boundary
//       "check_connection_id": true, "check_origin": false, "check_user_agent": false, "check_muid": false,
//       "key_service_token": "demo-token", "eleven_key": "...",
//       "accept_delay_ms": 0,             new connections are not read for this long
//       "eleven_chunk_delay_ms": 15,      between the chunks of an ElevenLabs audio reply
//       "eleven_legacy_errors": false,    {"detail":{"status","message"}} instead of the current envelope
//       "eleven_concurrency_limit": 0,    > 0: requests beyond it get 429
//       "edge_frame_delay_ms": 0          between Edge reply frames
//     },
//     "replies": {                        queued per route, one taken per request:
//       "eleven.tts": [429, 429, {"status": 500}, {"delay_ms": 7000}],
//       "keys": [{"preset": "keys_null"}, {"status": 200, "body": "not json"}],
//       "eleven.voices": [{"preset": "carter_case_blanks"}, {"silent": true}],
//       "edge.voices": [403], "edge.synthesis": [{"status": 403}]
//     },
//     "defaults": {"eleven.voices": {"delay_ms": 8000}, "keys": null},  used while a route's queue is empty
//     "edge_turns": ["no_audio", "close_before_turn_end"],             queued, one per ssml turn
//     "edge_turn_default": "none",
//     "speech": {                        the recognition stand-in
//       "reset": true,                   clear its queued phrases and connection scripts first
//       "settings": {"key": "...", "threshold": 0.02, "min_ms": 150, "gap_ms": 500,
//                    "hypothesis_ms": 300, "silence_turn_end_ms": 10000, "idle_timeout_ms": 180000,
//                    "default_max_connection_s": 600},
//       "phrases": ["First phrase.", {"status": "NoMatch"}, {"status": "Error"}],
//                                        one per stretch of speech heard; then "I heard 1.4 seconds of
//                                        speech."
//       "connections": [{"close_after_ms": 2000, "code": 1011, "reason": "..."}, {"close_after_ms": 500,
//                        "drop": true}, {"silent": true}, {"fault": "huge_message"}],
//                                        one per accepted connection; faults (in place of the first
//                                        message): garbage, cut_short, reset_mid_frame, huge_message,
//                                        endless_message
//       "connection_default": {"fault": "garbage"} | null,   while "connections" is empty
//       "close_now": {"code": 1000, "reason": "..."} | {"drop": true}   every open connection, at once
//     }
//   }
//   A reply is a status number or an object with: status, body (text), body_json (any JSON value),
//   body_base64, content_type, preset, headers {name: value}, delay_ms, chunk_delay_ms,
//   piece_bytes, close_after_body_bytes, reset_after_body_bytes, pad_to_bytes, endless, silent,
//   garbage. Routes: keys, edge.voices, edge.synthesis, eleven.voices, eleven.tts, stt (the
//   recognition upgrade: any status but 101 refuses it), stt.token. Presets and Edge turn
//   faults: see standin_state.h.
//   Hostile bodies, composed: a trickle is {"piece_bytes": 1, "chunk_delay_ms": 1000}; a stall
//   mid-body {"piece_bytes": N, "chunk_delay_ms": 600000}; a huge body {"pad_to_bytes": 52428800}
//   and an endless one {"endless": true} (blanks after the body, sent only as fast as the client
//   takes them, so the stand-in never holds them).
//   An upgrade's reply has no body: its pieces are those of its head (status line and headers).

#include "tools/standin/standin_state.h"

#include <QUrl>

#include <functional>
#include <memory>

class QThread;
class QObject;

namespace vantri::standin {

class Runtime;

class StandinServer {
public:
    explicit StandinServer(const Settings& settings = Settings());
    ~StandinServer(); // stops
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    // Serves on the calling thread, whose event loop must run. Port 0: any free port.
    bool start(quint16 port = 0);
    // Serves on a thread of its own, so that the caller may block while it waits for the network.
    bool start_in_thread(quint16 port = 0);
    // Stops serving and drops every connection; safe to call twice, and from the thread that
    // started the server.
    void stop();
    bool running() const { return runtime_ != nullptr; }
    // Refuses every connection on the port, as if the services were down, keeping the port for
    // accept_connections(); open connections are dropped.
    void refuse_connections();
    bool accept_connections();
    QString error_text() const { return error_; }

    quint16 port() const { return port_; }
    QUrl base_url() const;            // http://127.0.0.1:PORT
    QUrl key_service_url() const;     // http://127.0.0.1:PORT/get-keys
    QUrl edge_tts_base() const;       // base_url(), for VANTRI_EDGE_TTS_BASE
    QUrl elevenlabs_api_base() const; // base_url(), for VANTRI_ELEVENLABS_API_BASE
    QUrl speech_endpoint() const;     // ws://127.0.0.1:PORT/<conversation path>, for VANTRI_SPEECH_ENDPOINT

    // Settings, faults and records (thread-safe, any time).
    StandinState& state() { return *state_; }
    Settings settings() const { return state_->settings(); }
    void update_settings(const std::function<void(Settings&)>& change) { state_->update_settings(change); }
    void set_clock_skew(qint64 seconds);
    void set_edge_token_version(edge::TokenVersion version);
    void script_replies(Route route, const QList<ReplyScript>& scripts) {
        state_->script_replies(route, scripts);
    }
    void script_statuses(Route route, const QList<int>& statuses);
    void set_route_default(Route route, const std::optional<ReplyScript>& script) {
        state_->set_route_default(route, script);
    }
    void script_edge_turns(const QList<EdgeTurnFault>& faults) { state_->script_edge_turns(faults); }
    void set_edge_turn_default(EdgeTurnFault fault) { state_->set_edge_turn_default(fault); }
    bool apply_json(const QJsonObject& script, QString* error = nullptr);
    // Closes (or drops) every open recognition connection now.
    void speech_close_now(const CloseNow& close);
    SpeechState& speech() { return state_->speech(); }
    void clear_faults() { state_->clear_faults(); }

    QList<RecordedRequest> requests() const { return state_->requests(); }
    QList<RecordedRequest> requests(Route route) const { return state_->requests(route); }
    QList<RecordedMessage> edge_messages() const { return state_->messages(); }
    void clear_records() { state_->clear_records(); }
    bool wait_for_requests(int count, int timeout_ms, Route route = Route::Unknown) const {
        return state_->wait_for_requests(count, timeout_ms, route);
    }

    // One line per request: "<METHOD> <path without query> <status>" ("-" when not answered).
    // Called on the server thread.
    void set_request_logger(std::function<void(const QByteArray& line)> logger);

    // Which route a request path belongs to.
    static Route route_of(const QByteArray& path);

private:
    bool start_here(quint16 port);
    // Runs the call where the servers live, and waits for it.
    void on_server_thread(const std::function<void()>& call);

    std::shared_ptr<StandinState> state_;
    std::shared_ptr<std::function<void(const QByteArray&)>> logger_;
    Runtime* runtime_ = nullptr;
    QThread* thread_ = nullptr;
    QObject* anchor_ = nullptr; // lives in thread_, to run calls there
    quint16 port_ = 0;
    QString error_;
};

} // namespace vantri::standin
