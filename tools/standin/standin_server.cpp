#include "tools/standin/standin_server.h"

#include "tools/standin/http_server.h"
#include "tools/standin/mp3_synth.h"
#include "tools/standin/services.h"
#include "tools/standin/speech_service.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

namespace vantri::standin {

// Everything that lives on the server thread.
class Runtime : public QObject {
public:
    Runtime(std::shared_ptr<StandinState> state,
            std::shared_ptr<std::function<void(const QByteArray&)>> logger)
        : state_(std::move(state)), logger_(std::move(logger)), mp3_(new Mp3Worker(this)),
          http_(new HttpServer(this)), keys_(state_.get()), edge_(new EdgeService(state_.get(), mp3_, this)),
          eleven_(new ElevenLabsService(state_.get(), mp3_, this)),
          speech_(new SpeechService(state_.get(), this)) {
        StandinState* state_ptr = state_.get();
        http_->set_clock([state_ptr] { return state_ptr->now(); });
        http_->set_accept_delay_provider([state_ptr] { return state_ptr->settings().accept_delay_ms; });
        http_->set_handler([this](const HttpRequest& request, HttpConnection* connection) {
            dispatch(request, connection);
        });
        http_->set_observer([this](const HttpRequest& request, int status, const QByteArray& note) {
            observe(request, status, note);
        });
    }

    ~Runtime() override {
        // Connections first, then the services they call, then the MP3 worker.
        http_->close();
        edge_->close_all();
        speech_->close_all();
        delete speech_;
        delete edge_;
        delete eleven_;
        delete mp3_;
    }

    bool listen(quint16 port, QString* error) {
        if (!http_->listen(port)) {
            *error = http_->error_text();
            return false;
        }
        return true;
    }
    quint16 port() const { return http_->port(); }
    void refuse_connections() { http_->refuse_connections(); }
    bool accept_connections() { return http_->accept_connections(); }

    SpeechService& speech_service() { return *speech_; }

    // A "close now" of the last fault script, if any.
    void act_on_pending_close() {
        if (const std::optional<CloseNow> close = state_->take_pending_close_now())
            speech_->close_all_now(*close);
    }

private:
    void dispatch(const HttpRequest& request, HttpConnection* connection) {
        switch (StandinServer::route_of(request.path)) {
        case Route::KeyService:
            return keys_.handle(request, connection);
        case Route::EdgeVoices:
            return edge_->handle_voice_list(request, connection);
        case Route::EdgeSynthesis:
            return edge_->handle_synthesis(request, connection);
        case Route::ElevenVoices:
            return eleven_->handle_voices(request, connection);
        case Route::ElevenTts:
            return eleven_->handle_tts(request, connection);
        case Route::SpeechRecognition:
            return speech_->handle_recognition(request, connection);
        case Route::SpeechToken:
            return speech_->handle_issue_token(request, connection);
        case Route::Control:
            return control(request, connection);
        case Route::Unknown:
            break;
        }
        HttpResponse response = HttpResponse::json(404, "{\"detail\":\"Not Found\"}");
        response.note = "no such route";
        connection->reply(std::move(response));
    }

    void observe(const HttpRequest& request, int status, const QByteArray& note) {
        const Route route = StandinServer::route_of(request.path);
        if (route != Route::Control && request.method != "-") {
            RecordedRequest record;
            record.route = route;
            record.method = request.method;
            record.path = request.path;
            record.query = request.query;
            record.has_query = request.has_query;
            record.headers = request.headers;
            record.body = request.body;
            record.status = status;
            record.note = note;
            record.connection_id = request.connection_id;
            record.time_ms = QDateTime::currentMSecsSinceEpoch();
            state_->record(record);
        }
        if (logger_ && *logger_) {
            (*logger_)(request.method + ' ' + request.path + ' ' +
                       (status < 0 ? QByteArray("-") : QByteArray::number(status)));
        }
    }

    void control(const HttpRequest& request, HttpConnection* connection) {
        auto json_reply = [connection](int status, const QJsonObject& object) {
            connection->reply(
                HttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact)));
        };
        auto error_reply = [&json_reply](int status, const QString& message) {
            json_reply(status, QJsonObject{{QStringLiteral("error"), message}});
        };
        const QByteArray& path = request.path;
        const QByteArray& method = request.method;
        if (path == "/_standin/health" && method == "GET")
            return json_reply(200,
                              QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("port"), port()}});
        if (path == "/_standin/faults" && method == "GET")
            return json_reply(200, state_->faults_to_json());
        if (path == "/_standin/faults" && method == "POST") {
            QJsonParseError parse_error{};
            const QJsonDocument document = QJsonDocument::fromJson(request.body, &parse_error);
            if (parse_error.error != QJsonParseError::NoError || !document.isObject())
                return error_reply(400, QStringLiteral("the body must be a JSON object"));
            QString error;
            if (!state_->apply_json(document.object(), &error))
                return error_reply(400, error);
            act_on_pending_close();
            return json_reply(200, QJsonObject{{QStringLiteral("ok"), true}});
        }
        if (path == "/_standin/reset" && method == "POST") {
            state_->reset();
            return json_reply(200, QJsonObject{{QStringLiteral("ok"), true}});
        }
        if (path == "/_standin/requests" && method == "GET") {
            QJsonArray requests;
            for (const RecordedRequest& record : state_->requests())
                requests.append(record.to_json());
            QJsonArray messages;
            for (const RecordedMessage& message : state_->messages())
                messages.append(message.to_json());
            QJsonArray speech;
            for (const SpeechFrame& frame : state_->speech().frames())
                speech.append(frame.to_json());
            return json_reply(200, QJsonObject{{QStringLiteral("requests"), requests},
                                               {QStringLiteral("messages"), messages},
                                               {QStringLiteral("speech"), speech}});
        }
        if (path == "/_standin/requests" && method == "DELETE") {
            state_->clear_records();
            return json_reply(200, QJsonObject{{QStringLiteral("ok"), true}});
        }
        error_reply(404, QStringLiteral("no such control request"));
    }

    std::shared_ptr<StandinState> state_;
    std::shared_ptr<std::function<void(const QByteArray&)>> logger_;
    Mp3Worker* mp3_;
    HttpServer* http_;
    KeyService keys_;
    EdgeService* edge_;
    ElevenLabsService* eleven_;
    SpeechService* speech_;
};

StandinServer::StandinServer(const Settings& settings)
    : state_(std::make_shared<StandinState>(settings)),
      logger_(std::make_shared<std::function<void(const QByteArray&)>>()) {}

StandinServer::~StandinServer() {
    stop();
}

Route StandinServer::route_of(const QByteArray& path) {
    if (path == KEY_SERVICE_PATH)
        return Route::KeyService;
    if (path == EDGE_VOICE_LIST_PATH)
        return Route::EdgeVoices;
    if (path == EDGE_SYNTHESIS_PATH)
        return Route::EdgeSynthesis;
    if (path == "/v1/voices" || path == "/v2/voices")
        return Route::ElevenVoices;
    if (path.startsWith("/v1/text-to-speech/"))
        return Route::ElevenTts;
    if (is_speech_recognition_path(path))
        return Route::SpeechRecognition;
    if (path == SPEECH_ISSUE_TOKEN_PATH)
        return Route::SpeechToken;
    if (path.startsWith("/_standin/"))
        return Route::Control;
    return Route::Unknown;
}

bool StandinServer::start_here(quint16 port) {
    auto* runtime = new Runtime(state_, logger_);
    QString error;
    if (!runtime->listen(port, &error)) {
        delete runtime;
        error_ = error;
        return false;
    }
    runtime_ = runtime;
    port_ = runtime->port();
    return true;
}

bool StandinServer::start(quint16 port) {
    if (runtime_)
        return false;
    return start_here(port);
}

bool StandinServer::start_in_thread(quint16 port) {
    if (runtime_)
        return false;
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("vantri-standin"));
    anchor_ = new QObject();
    anchor_->moveToThread(thread_);
    thread_->start();
    bool ok = false;
    QMetaObject::invokeMethod(
        anchor_, [this, port, &ok] { ok = start_here(port); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        thread_->quit();
        thread_->wait();
        delete anchor_;
        delete thread_;
        anchor_ = nullptr;
        thread_ = nullptr;
    }
    return ok;
}

void StandinServer::stop() {
    if (thread_) {
        if (runtime_) {
            QMetaObject::invokeMethod(
                anchor_,
                [this] {
                    delete runtime_;
                    runtime_ = nullptr;
                },
                Qt::BlockingQueuedConnection);
        }
        thread_->quit();
        thread_->wait();
        delete anchor_;
        delete thread_;
        anchor_ = nullptr;
        thread_ = nullptr;
    } else if (runtime_) {
        delete runtime_;
        runtime_ = nullptr;
    }
}

void StandinServer::refuse_connections() {
    if (runtime_)
        on_server_thread([this] { runtime_->refuse_connections(); });
}

bool StandinServer::accept_connections() {
    bool listening = false;
    if (runtime_)
        on_server_thread([this, &listening] { listening = runtime_->accept_connections(); });
    return listening;
}

QUrl StandinServer::base_url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

QUrl StandinServer::key_service_url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(KEY_SERVICE_PATH)));
}

QUrl StandinServer::speech_endpoint() const {
    return QUrl(
        QStringLiteral("ws://127.0.0.1:%1/speech/recognition/conversation/cognitiveservices/v1").arg(port_));
}

bool StandinServer::apply_json(const QJsonObject& script, QString* error) {
    if (!state_->apply_json(script, error))
        return false;
    on_server_thread([this] { runtime_->act_on_pending_close(); });
    return true;
}

void StandinServer::speech_close_now(const CloseNow& close) {
    on_server_thread([this, close] {
        if (runtime_)
            runtime_->speech_service().close_all_now(close);
    });
}

void StandinServer::on_server_thread(const std::function<void()>& call) {
    if (!runtime_)
        return;
    if (thread_)
        QMetaObject::invokeMethod(anchor_, call, Qt::BlockingQueuedConnection);
    else
        call();
}

QUrl StandinServer::edge_tts_base() const {
    return base_url();
}

QUrl StandinServer::elevenlabs_api_base() const {
    return base_url();
}

void StandinServer::set_clock_skew(qint64 seconds) {
    state_->update_settings([seconds](Settings& s) { s.clock_skew_seconds = seconds; });
}

void StandinServer::set_edge_token_version(edge::TokenVersion version) {
    state_->update_settings([version](Settings& s) { s.edge_token_version = version; });
}

void StandinServer::script_statuses(Route route, const QList<int>& statuses) {
    QList<ReplyScript> scripts;
    for (int status : statuses) {
        ReplyScript script;
        script.status = status;
        scripts.append(script);
    }
    state_->script_replies(route, scripts);
}

void StandinServer::set_request_logger(std::function<void(const QByteArray& line)> logger) {
    *logger_ = std::move(logger);
}

} // namespace vantri::standin
