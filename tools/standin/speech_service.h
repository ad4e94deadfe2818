#pragma once

// The Azure Speech recognition stand-in: the token route and the recognition WebSocket on the
// interactive, conversation and dictation v1 paths and the universal v2 path. It checks what the
// service checks (key or token, connection id, message order and framing) and answers the speech
// it hears with scripted phrases.

#include "tools/standin/http_server.h"
#include "tools/standin/speech_state.h"
#include "tools/standin/standin_state.h"

#include <QList>
#include <QObject>
#include <QPointer>

namespace vantri::standin {

class SpeechSession;

// The paths the recognition WebSocket is served on.
bool is_speech_recognition_path(const QByteArray& path);

class SpeechService : public QObject {
public:
    SpeechService(StandinState* state, QObject* parent = nullptr);
    ~SpeechService() override;

    // POST /sts/v1.0/issueToken with the key: a token for "Authorization: Bearer".
    void handle_issue_token(const HttpRequest& request, HttpConnection* connection);
    // The WebSocket upgrade.
    void handle_recognition(const HttpRequest& request, HttpConnection* connection);
    // Closes (or drops) every open connection at once.
    void close_all_now(const CloseNow& close);
    void close_all();

private:
    QByteArray authorization_problem(const HttpRequest& request) const;

    StandinState* state_;
    QList<QPointer<SpeechSession>> sessions_;
};

} // namespace vantri::standin
