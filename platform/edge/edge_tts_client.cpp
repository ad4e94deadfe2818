#include "platform/edge/edge_tts_client.h"

#include "app/log.h"
#include "app/service_urls.h"
#include "platform/edge/edge_clock.h"
#include "platform/edge/edge_frames.h"
#include "platform/edge/edge_request.h"
#include "platform/edge/edge_text.h"
#include "platform/edge/edge_turn.h"
#include "platform/http/blocking_http.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>

#include <exception>

using namespace Qt::StringLiterals;

namespace vantri::edge {
namespace {

bool set_failure(Failure* failure, const QString& message) {
    if (failure)
        *failure = Failure{QString::fromLatin1(FAILURE_KIND), message};
    return false;
}

// Moves the clock skew to a refusing reply's Date; false when it has none we can read.
bool correct_clock_from(const QByteArray& date) {
    const auto server = parse_http_date(date);
    if (!server)
        return false;
    const qint64 skew = correct_clock_skew(*server, QDateTime::currentSecsSinceEpoch());
    vantri::log::info(u"Edge read-aloud refused the token; clock skew is now %1 s."_s.arg(skew));
    return true;
}

QUrl with_scheme(QUrl url, const QString& scheme, const char* path) {
    url.setScheme(scheme);
    url.setUserInfo(QString());
    url.setPath(QString::fromLatin1(path));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

struct SynthesisResult {
    bool ok = false;
    QString error;
};

// Every turn of one synthesis, into one file, on the thread that runs it.
class SynthesisJob {
public:
    SynthesisJob(QUrl address, EdgeTtsLimits limits, QList<QByteArray> ssml_documents, QString path)
        : address_(std::move(address)), limits_(limits), documents_(std::move(ssml_documents)),
          path_(std::move(path)) {}

    SynthesisResult run() {
        QSaveFile file(path_);
        if (!file.open(QIODevice::WriteOnly))
            return {false, u"Cannot write the audio file: %1"_s.arg(file.errorString())};
        for (const QByteArray& ssml : documents_) {
            const QString error = run_turn(ssml, &file);
            if (!error.isEmpty())
                return {false, error}; // the unfinished file goes with the QSaveFile
        }
        if (!file.commit())
            return {false, u"Cannot write the audio file: %1"_s.arg(file.errorString())};
        return {true, {}};
    }

private:
    // One turn with at most one retry after a refused token; empty on success.
    QString run_turn(const QByteArray& ssml, QIODevice* sink) {
        for (int attempt = 0;; ++attempt) {
            const Credentials credentials = Credentials::current();
            SynthesisTurn turn(synthesis_url(address_, random_id(), credentials),
                               handshake_headers(credentials.chromium_version, random_muid()), ssml, sink,
                               TurnLimits{limits_.connect_timeout_ms, limits_.data_timeout_ms,
                                          limits_.max_turn_audio_bytes});
            const TurnOutcome outcome = turn.run();
            if (outcome.status == TurnOutcome::Status::Done)
                return {};
            if (outcome.status == TurnOutcome::Status::Refused && outcome.http_status == 403) {
                if (attempt > 0)
                    return u"The service refused the connection (HTTP 403) even after correcting the clock."_s;
                if (!correct_clock_from(outcome.date))
                    return u"The service refused the connection (HTTP 403) without a usable Date."_s;
                continue;
            }
            return outcome.error;
        }
    }

    QUrl address_;
    EdgeTtsLimits limits_;
    QList<QByteArray> documents_;
    QString path_;
};

// Runs a job on a thread of its own, with that thread's event loop, while the caller waits.
class SynthesisThread : public QThread {
public:
    explicit SynthesisThread(SynthesisJob& job) : job_(job) {}
    SynthesisResult result;

protected:
    void run() override {
        try {
            result = job_.run();
        } catch (const std::exception& e) {
            result = {false, u"Synthesis stopped: %1"_s.arg(QString::fromUtf8(e.what()))};
        } catch (...) {
            result = {false, u"Synthesis stopped by an unknown error."_s};
        }
    }

private:
    SynthesisJob& job_;
};

// Checks the request, then runs every turn on a thread of its own while the caller waits.
SynthesisResult run_synthesis(const QUrl& address, const EdgeTtsLimits& limits, const QString& text,
                              const QString& voice, const QString& rate, const QString& path) {
    if (!is_valid_rate(rate))
        return {false, u"Invalid rate %1: expected a signed percentage such as '+0%'."_s.arg(
                           vantri::fmt::quoted(rate))};
    const QList<QByteArray> pieces = turn_texts(text);
    if (pieces.isEmpty())
        return {false, u"There is no text to speak."_s};
    QList<QByteArray> documents;
    const QString long_voice = long_voice_name(voice);
    for (const QByteArray& piece : pieces)
        documents.append(ssml_document(long_voice, rate, piece));

    SynthesisJob job(address, limits, documents, path);
    SynthesisThread thread(job);
    thread.setObjectName(u"EdgeSynthesis"_s);
    thread.start();
    thread.wait();
    return thread.result;
}

} // namespace

Endpoints Endpoints::from_environment() {
    return from_base(services::edge_tts_base());
}

Endpoints Endpoints::from_base(const QUrl& base) {
    const QString scheme = base.scheme().toLower();
    const bool secure = scheme == u"https"_s || scheme == u"wss"_s;
    return Endpoints{with_scheme(base, secure ? u"https"_s : u"http"_s, VOICE_LIST_PATH),
                     with_scheme(base, secure ? u"wss"_s : u"ws"_s, SYNTHESIS_PATH)};
}

EdgeTtsClient::EdgeTtsClient(Endpoints endpoints, EdgeTtsLimits limits)
    : endpoints_(std::move(endpoints)), limits_(limits) {}

std::optional<QJsonArray> EdgeTtsClient::list_voices(Failure* failure) const {
    for (int attempt = 0;; ++attempt) {
        const Credentials credentials = Credentials::current();
        http::Request request;
        request.url = voice_list_url(endpoints_.voice_list, credentials);
        request.headers = voice_list_headers(credentials.chromium_version, random_muid());
        request.inactivity_timeout_ms = limits_.data_timeout_ms;
        request.min_progress_bytes = VOICE_LIST_MIN_PROGRESS_BYTES;
        request.max_body_bytes = MAX_VOICE_LIST_BYTES;
        const http::Response response = http::BlockingHttp::instance().send(request);
        if (!response.completed) {
            set_failure(failure, u"Could not fetch the voice list: %1"_s.arg(response.error));
            return std::nullopt;
        }
        if (response.status == 403) {
            if (attempt > 0) {
                set_failure(failure,
                            u"The voice list was refused (HTTP 403) even after correcting the clock."_s);
                return std::nullopt;
            }
            if (!correct_clock_from(response.header("Date"))) {
                set_failure(failure, u"The voice list was refused (HTTP 403) without a usable Date."_s);
                return std::nullopt;
            }
            continue;
        }
        if (response.status != 200) {
            set_failure(failure, u"The voice list request failed (HTTP %1)."_s.arg(response.status));
            return std::nullopt;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
        if (!document.isArray()) {
            set_failure(failure, u"The voice list reply is not a JSON array."_s);
            return std::nullopt;
        }
        return document.array();
    }
}

bool EdgeTtsClient::synthesize(const QString& text, const QString& voice, const QString& rate,
                               const QString& path, Failure* failure) const {
    const SynthesisResult result = run_synthesis(endpoints_.synthesis, limits_, text, voice, rate, path);
    if (result.ok)
        return true;
    QFile::remove(path);
    return set_failure(failure, result.error);
}

} // namespace vantri::edge
