// The key service and ElevenLabs stand-ins, the HTTP layer under them (keep-alive, chunked
// replies, delays, cuts, silence, garbage), the fault scripts, and the separate program.

#include "tests/standin/mp3_check.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/services.h"
#include "tools/standin/standin_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vantri::standin;

namespace {

const QByteArray CARTER_ID = "Qv3hCarterMtnKing8Xz";

struct Reply {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    int ready_reads = 0;
    qint64 elapsed_ms = 0;

    QByteArray header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A raw HTTP exchange on one socket, to see the bytes on the wire.
struct RawExchange {
    QByteArray head;
    QByteArray body; // as sent (chunk framing included)
};

// Reads one reply: the head, then a Content-Length body or chunks up to the last-chunk.
bool read_raw_reply(QTcpSocket& socket, QByteArray& buffer, RawExchange* out, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    auto more = [&]() {
        if (timer.elapsed() > timeout_ms)
            return false;
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(static_cast<int>(timeout_ms - timer.elapsed())))
            return false;
        buffer += socket.readAll();
        return true;
    };
    while (!buffer.contains("\r\n\r\n")) {
        if (!more())
            return false;
    }
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    out->head = buffer.left(end);
    buffer.remove(0, end + 4);
    const QByteArray lower = out->head.toLower();
    if (lower.contains("transfer-encoding: chunked")) {
        while (!buffer.contains("\r\n0\r\n\r\n") && !buffer.startsWith("0\r\n\r\n")) {
            if (!more())
                return false;
        }
        const qsizetype last = buffer.startsWith("0\r\n\r\n") ? 0 : buffer.indexOf("\r\n0\r\n\r\n") + 2;
        out->body = buffer.left(last + 5);
        buffer.remove(0, last + 5);
        return true;
    }
    const qsizetype at = lower.indexOf("content-length: ");
    const qsizetype length =
        at < 0 ? 0 : lower.mid(at + 16, lower.indexOf("\r\n", at) - at - 16).toLongLong();
    while (buffer.size() < length) {
        if (!more())
            return false;
    }
    out->body = buffer.left(length);
    buffer.remove(0, length);
    return true;
}

// Splits a chunked body into its chunks; empty on a framing error.
QList<QByteArray> dechunk(const QByteArray& body) {
    QList<QByteArray> chunks;
    qsizetype at = 0;
    for (;;) {
        const qsizetype eol = body.indexOf("\r\n", at);
        if (eol < 0)
            return {};
        bool ok = false;
        const qlonglong size = body.mid(at, eol - at).toLongLong(&ok, 16);
        if (!ok)
            return {};
        if (size == 0)
            return chunks;
        chunks.append(body.mid(eol + 2, size));
        at = eol + 2 + size + 2;
    }
}

template <typename Change> ReplyScript make_script(Change change) {
    ReplyScript script;
    change(script);
    return script;
}

} // namespace

class TestStandinHttp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(server.start_in_thread(0), qPrintable(server.error_text())); }
    void init() { server.state().reset(); }
    void cleanupTestCase() { server.stop(); }

    // ---- key service ----

    void key_service_data() {
        QTest::addColumn<QByteArray>("authorization"); // empty: none
        QTest::addColumn<int>("status");
        QTest::newRow("bearer demo-token") << QByteArray("Bearer demo-token") << 200;
        QTest::newRow("no header") << QByteArray() << 401;
        QTest::newRow("wrong token") << QByteArray("Bearer other") << 401;
        QTest::newRow("token prefix only") << QByteArray("Bearer demo") << 401;
        QTest::newRow("token and more") << QByteArray("Bearer demo-token2") << 401;
        QTest::newRow("basic scheme") << QByteArray("Basic ZGVtbzp0b2tlbg==") << 401;
    }

    void key_service() {
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);
        QNetworkRequest request(server.key_service_url());
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, status);
        const QJsonDocument document = QJsonDocument::fromJson(reply.body);
        QVERIFY(document.isObject()); // a JSON body either way
        if (status == 200) {
            const QJsonObject keys = document.object().value(QLatin1String("keys")).toObject();
            QCOMPARE(keys.value(QLatin1String("azure_key")).toString(), QLatin1String(DEMO_AZURE_KEY));
            QCOMPARE(keys.value(QLatin1String("azure_region")).toString(), QLatin1String(DEMO_AZURE_REGION));
            QCOMPARE(keys.value(QLatin1String("eleven_key")).toString(), QLatin1String(DEMO_ELEVEN_KEY));
        } else {
            QVERIFY(document.object().contains(QLatin1String("error")));
        }
        const QList<RecordedRequest> seen = server.requests(Route::KeyService);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].header("Authorization"), authorization);
        QCOMPARE(seen[0].status, status);
    }

    void key_service_takes_the_first_of_two_authorization_headers() {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /get-keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer demo-token\r\n"
                     "Authorization: Bearer other\r\n\r\n");
        QByteArray buffer;
        RawExchange exchange;
        QVERIFY(read_raw_reply(socket, buffer, &exchange));
        QVERIFY2(exchange.head.startsWith("HTTP/1.1 200 OK\r\n"), exchange.head.constData());
    }

    void key_service_token_option() {
        Settings settings;
        settings.key_service_token = "my-own-token";
        StandinServer other(settings);
        QVERIFY(other.start_in_thread(0));
        QNetworkRequest request(other.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        QCOMPARE(run(nam.get(request)).status, 401);
        request.setRawHeader("Authorization", "Bearer my-own-token");
        QCOMPARE(run(nam.get(request)).status, 200);
    }

    void key_service_presets_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("shape"); // what the body is
        QTest::newRow("garbage") << "garbage"
                                 << "not json";
        QTest::newRow("not_json") << "not_json"
                                  << "not json";
        QTest::newRow("array") << "array"
                               << "array";
        QTest::newRow("no_keys") << "no_keys"
                                 << "no keys";
        QTest::newRow("keys_null") << "keys_null"
                                   << "keys null";
        QTest::newRow("keys_empty_object") << "keys_empty_object"
                                           << "keys {}";
        QTest::newRow("empty_object") << "empty_object"
                                      << "no keys";
        QTest::newRow("extra_members") << "extra_members"
                                       << "keys+extra";
    }

    void key_service_presets() {
        QFETCH(QString, preset);
        QFETCH(QString, shape);
        QString error;
        QVERIFY2(
            server.apply_json(
                QJsonObject{{QStringLiteral("replies"),
                             QJsonObject{{QStringLiteral("keys"),
                                          QJsonArray{QJsonObject{{QStringLiteral("preset"), preset}}}}}}},
                &error),
            qPrintable(error));
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, 200);
        QJsonParseError parse{};
        const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parse);
        if (shape == QLatin1String("not json")) {
            QVERIFY(parse.error != QJsonParseError::NoError);
        } else if (shape == QLatin1String("array")) {
            QVERIFY(document.isArray());
        } else if (shape == QLatin1String("no keys")) {
            QVERIFY(document.isObject() && !document.object().contains(QLatin1String("keys")));
        } else if (shape == QLatin1String("keys null")) {
            QVERIFY(document.object().value(QLatin1String("keys")).isNull());
        } else if (shape == QLatin1String("keys {}")) {
            QVERIFY(document.object().value(QLatin1String("keys")).toObject().isEmpty());
        } else {
            const QJsonObject keys = document.object().value(QLatin1String("keys")).toObject();
            QCOMPARE(keys.value(QLatin1String("eleven_key")).toString(), QLatin1String(DEMO_ELEVEN_KEY));
            QVERIFY(keys.contains(QLatin1String("extra")));
            QVERIFY(document.object().contains(QLatin1String("expires_in")));
        }
        // The preset is used once; the next reply is the normal one.
        QCOMPARE(run(nam.get(request)).json().value(QLatin1String("keys")).toObject().size(), 3);
        // A preset still needs the token.
        server.script_replies(Route::KeyService, {make_script([&](ReplyScript& s) { s.preset = preset; })});
        request.setRawHeader("Authorization", "Bearer wrong");
        QCOMPARE(run(nam.get(request)).status, 401);
    }

    // ---- ElevenLabs ----

    void eleven_voices() {
        QNetworkRequest request(QUrl(server.elevenlabs_api_base().toString() + QStringLiteral("/v1/voices")));
        QCOMPARE(run(nam.get(request)).status, 401);
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, 200);
        const QJsonArray voices = reply.json().value(QLatin1String("voices")).toArray();
        QVERIFY(voices.size() >= 4);
        int carters = 0;
        for (const QJsonValue& value : voices) {
            const QJsonObject v = value.toObject();
            for (const char* field : {"voice_id", "name", "category", "labels", "available_for_tiers",
                                      "high_quality_base_model_ids"})
                QVERIFY2(v.contains(QLatin1String(field)), field);
            if (v.value(QLatin1String("name")).toString() == QLatin1String(CARTER_NAME)) {
                ++carters;
                QCOMPARE(v.value(QLatin1String("voice_id")).toString(), QString::fromLatin1(CARTER_ID));
            }
        }
        QCOMPARE(carters, 1);
    }

    void eleven_voice_variations_data() {
        QTest::addColumn<QJsonValue>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("check");
        QTest::newRow("carter case and blanks")
            << QJsonValue(QJsonObject{{QStringLiteral("preset"), QStringLiteral("carter_case_blanks")}})
            << 200 << "carter odd";
        QTest::newRow("no voices member")
            << QJsonValue(QJsonObject{{QStringLiteral("preset"), QStringLiteral("no_voices")}}) << 200
            << "no voices";
        QTest::newRow("not json") << QJsonValue(
                                         QJsonObject{{QStringLiteral("preset"), QStringLiteral("not_json")}})
                                  << 200 << "not json";
        QTest::newRow("401") << QJsonValue(401) << 401 << "detail";
        QTest::newRow("500") << QJsonValue(500) << 500 << "detail";
    }

    void eleven_voice_variations() {
        QFETCH(QJsonValue, script);
        QFETCH(int, status);
        QFETCH(QString, check);
        QString error;
        QVERIFY2(server.apply_json(
                     QJsonObject{{QStringLiteral("replies"),
                                  QJsonObject{{QStringLiteral("eleven.voices"), QJsonArray{script}}}}},
                     &error),
                 qPrintable(error));
        QNetworkRequest request(QUrl(server.elevenlabs_api_base().toString() + QStringLiteral("/v1/voices")));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, status);
        if (check == QLatin1String("carter odd")) {
            bool found = false;
            for (const QJsonValue& v : reply.json().value(QLatin1String("voices")).toArray()) {
                const QString name = v.toObject().value(QLatin1String("name")).toString();
                if (name.trimmed().toLower() == QString::fromLatin1(CARTER_NAME).toLower()) {
                    found = true;
                    QVERIFY(name != QLatin1String(CARTER_NAME));
                }
            }
            QVERIFY(found);
        } else if (check == QLatin1String("no voices")) {
            QVERIFY(!reply.json().contains(QLatin1String("voices")));
        } else if (check == QLatin1String("not json")) {
            QVERIFY(QJsonDocument::fromJson(reply.body).isNull());
        } else {
            QVERIFY(reply.json().contains(QLatin1String("detail")));
        }
    }

    void eleven_voices_slow_past_timeout() {
        server.set_route_default(Route::ElevenVoices,
                                 make_script([&](ReplyScript& s) { s.delay_ms = 3000; }));
        QNetworkRequest request(QUrl(server.elevenlabs_api_base().toString() + QStringLiteral("/v1/voices")));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        request.setTransferTimeout(500);
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.error, QNetworkReply::OperationCanceledError); // the transfer time-out
        QVERIFY(reply.elapsed_ms < 2500);
    }

    void eleven_tts_refusals_data() {
        QTest::addColumn<QByteArray>("voice");
        QTest::addColumn<QByteArray>("key"); // "-": none
        QTest::addColumn<QByteArray>("content_type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        const QByteArray ok_body =
            R"({"text":"Hi.","voice_settings":{"stability":0.75,"similarity_boost":0.75}})";
        QTest::newRow("missing key") << CARTER_ID << QByteArray("-") << QByteArray("application/json")
                                     << ok_body << 401 << "invalid_api_key";
        QTest::newRow("empty key") << CARTER_ID << QByteArray("") << QByteArray("application/json") << ok_body
                                   << 401 << "invalid_api_key";
        QTest::newRow("wrong key") << CARTER_ID << QByteArray("sk_wrong") << QByteArray("application/json")
                                   << ok_body << 401 << "invalid_api_key";
        QTest::newRow("unknown voice")
            << QByteArray("nobody") << QByteArray(DEMO_ELEVEN_KEY) << QByteArray("application/json")
            << ok_body << 400 << "voice_not_found";
        QTest::newRow("no text") << CARTER_ID << QByteArray(DEMO_ELEVEN_KEY) << QByteArray("application/json")
                                 << QByteArray(R"({"voice_settings":{}})") << 422 << "list";
        QTest::newRow("not json") << CARTER_ID << QByteArray(DEMO_ELEVEN_KEY)
                                  << QByteArray("application/json") << QByteArray("text=hi") << 422 << "list";
        QTest::newRow("stability out of range")
            << CARTER_ID << QByteArray(DEMO_ELEVEN_KEY) << QByteArray("application/json")
            << QByteArray(R"({"text":"Hi.","voice_settings":{"stability":7}})") << 422 << "list";
    }

    void eleven_tts_refusals() {
        QFETCH(QByteArray, voice);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, content_type);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, code);
        QNetworkRequest request(tts_url(voice));
        if (key != "-")
            request.setRawHeader("xi-api-key", key);
        request.setRawHeader("Content-Type", content_type);
        request.setRawHeader("Accept", "audio/mpeg");
        const Reply reply = run(nam.post(request, body));
        QCOMPARE(reply.status, status);
        const QJsonDocument document = QJsonDocument::fromJson(reply.body);
        if (code == QLatin1String("list")) {
            QVERIFY(document.object().value(QLatin1String("detail")).isArray());
        } else {
            const QJsonObject detail = document.object().value(QLatin1String("detail")).toObject();
            QCOMPARE(detail.value(QLatin1String("status")).toString(), code);
            QCOMPARE(detail.value(QLatin1String("code")).toString(), code);
        }
    }

    // Nothing in what is known of the service refuses these: they are served.
    void eleven_tts_served_data() {
        QTest::addColumn<QByteArray>("content_type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("audio");
        QTest::newRow("form content type") << QByteArray("application/x-www-form-urlencoded")
                                           << QByteArray(R"({"text":"Hi there."})") << true;
        QTest::newRow("no content type") << QByteArray() << QByteArray(R"({"text":"Hi there."})") << true;
        QTest::newRow("a model of unknown limit")
            << QByteArray("application/json")
            << QByteArray(R"({"text":"Hi there.","model_id":"eleven_next"})") << true;
        QTest::newRow("nothing to speak")
            << QByteArray("application/json") << QByteArray(R"({"text":"  "})") << false;
    }

    void eleven_tts_served() {
        QFETCH(QByteArray, content_type);
        QFETCH(QByteArray, body);
        QFETCH(bool, audio);
        QNetworkRequest request(tts_url(CARTER_ID));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        if (!content_type.isEmpty())
            request.setRawHeader("Content-Type", content_type);
        const Reply reply = run(nam.post(request, body));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Type"), QByteArray("audio/mpeg"));
        if (audio) {
            const test::Mp3Scan scan = test::scan_mp3(reply.body);
            QVERIFY2(scan.ok, qPrintable(scan.problem));
        } else {
            QVERIFY(reply.body.isEmpty());
        }
    }

    void eleven_legacy_envelope() {
        server.update_settings([](Settings& s) { s.eleven_legacy_errors = true; });
        QNetworkRequest request(tts_url(CARTER_ID));
        request.setRawHeader("Content-Type", "application/json");
        const Reply reply = run(nam.post(request, QByteArray(R"({"text":"Hi."})")));
        QCOMPARE(reply.status, 401);
        const QJsonObject detail = reply.json().value(QLatin1String("detail")).toObject();
        QCOMPARE(detail.value(QLatin1String("status")).toString(), QStringLiteral("invalid_api_key"));
        QVERIFY(detail.contains(QLatin1String("message")));
        QVERIFY(!detail.contains(QLatin1String("code")));
    }

    void eleven_voice_id_is_one_decoded_segment() {
        // A slash inside the voice id travels percent-encoded; the stand-in decodes the one segment.
        QNetworkRequest request(QUrl(
            server.base_url().toString() + QStringLiteral("/v1/text-to-speech/a%2Fb%20c"), QUrl::StrictMode));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        request.setRawHeader("Content-Type", "application/json");
        const Reply reply = run(nam.post(request, QByteArray(R"({"text":"Hi."})")));
        QCOMPARE(reply.status, 400);
        const RecordedRequest seen = server.requests(Route::ElevenTts).last();
        QCOMPARE(seen.path, QByteArray("/v1/text-to-speech/a%2Fb%20c"));
        QVERIFY2(seen.note.contains("voice_not_found: a/b c"), seen.note.constData());

        // Two segments are no voice id at all; neither is an empty one.
        QNetworkRequest split(QUrl(server.base_url().toString() + QStringLiteral("/v1/text-to-speech/a/b")));
        split.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        split.setRawHeader("Content-Type", "application/json");
        QCOMPARE(run(nam.post(split, QByteArray(R"({"text":"Hi."})"))).status, 404);
        QNetworkRequest empty(QUrl(server.base_url().toString() + QStringLiteral("/v1/text-to-speech/")));
        empty.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        empty.setRawHeader("Content-Type", "application/json");
        QCOMPARE(run(nam.post(empty, QByteArray(R"({"text":"Hi."})"))).status, 404);
    }

    void eleven_tts_success_streams_chunks() {
        QNetworkRequest request(tts_url(CARTER_ID));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Accept", "audio/mpeg");
        const QByteArray body =
            R"({"text":"The mountain king speaks slowly and with great care.","voice_settings":{"stability":0.75,"similarity_boost":0.75}})";
        const Reply reply = run(nam.post(request, body));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Type"), QByteArray("audio/mpeg"));
        QVERIFY(!reply.header("request-id").isEmpty());
        QCOMPARE(reply.header("character-cost").toInt(), 52);
        QVERIFY(reply.ready_reads >= 2); // the body came in pieces, over time
        const test::Mp3Scan scan = test::scan_mp3(reply.body);
        QVERIFY2(scan.ok, qPrintable(scan.problem));
        QCOMPARE(scan.sample_rate, 44100); // mp3_44100_128, the default format
        QCOMPARE(scan.kbps, 128);
        QVERIFY(scan.frames > 40);
        QVERIFY(reply.body.size() > 20000);

        const RecordedRequest seen = server.requests(Route::ElevenTts).last();
        QCOMPARE(seen.method, QByteArray("POST"));
        QCOMPARE(QJsonDocument::fromJson(seen.body).object().value(QLatin1String("text")).toString(),
                 QStringLiteral("The mountain king speaks slowly and with great care."));
    }

    void eleven_tts_chunked_on_the_wire() {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray body =
            R"({"text":"Chunked and delayed.","voice_settings":{"stability":0.75,"similarity_boost":0.75}})";
        socket.write("POST /v1/text-to-speech/" + CARTER_ID +
                     "?output_format=mp3_24000_48 HTTP/1.1\r\nHost: x\r\n"
                     "xi-api-key: " +
                     QByteArray(DEMO_ELEVEN_KEY) +
                     "\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray buffer;
        RawExchange exchange;
        QVERIFY(read_raw_reply(socket, buffer, &exchange));
        QVERIFY(exchange.head.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(exchange.head.contains("Transfer-Encoding: chunked"));
        QVERIFY(!exchange.head.toLower().contains("content-length"));
        const QList<QByteArray> chunks = dechunk(exchange.body);
        QVERIFY2(chunks.size() >= 3, qPrintable(QString::number(chunks.size())));
        const test::Mp3Scan scan = test::scan_mp3(chunks.join());
        QVERIFY2(scan.ok, qPrintable(scan.problem));
        QCOMPARE(scan.sample_rate, 24000);
        QCOMPARE(scan.kbps, 48);
    }

    void eleven_status_sequences_data() {
        QTest::addColumn<QList<int>>("script");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("429 three times") << QList<int>{429, 429, 429} << QList<int>{429, 429, 429, 200};
        QTest::newRow("500 then 200") << QList<int>{500} << QList<int>{500, 200};
        QTest::newRow("401") << QList<int>{401} << QList<int>{401, 200};
    }

    void eleven_status_sequences() {
        QFETCH(QList<int>, script);
        QFETCH(QList<int>, expected);
        server.script_statuses(Route::ElevenTts, script);
        QList<int> seen;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QNetworkRequest request(tts_url(CARTER_ID));
            request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
            request.setRawHeader("Content-Type", "application/json");
            const Reply reply = run(nam.post(request, QByteArray(R"({"text":"Again."})")));
            seen.append(reply.status);
            if (reply.status >= 400)
                QVERIFY(reply.json().contains(QLatin1String("detail")));
        }
        QCOMPARE(seen, expected);
        QCOMPARE(server.requests(Route::ElevenTts).size(), expected.size());
    }

    void eleven_concurrency_limit() {
        server.update_settings([](Settings& s) {
            s.eleven_concurrency_limit = 1;
            s.eleven_chunk_delay_ms = 150;
        });
        QNetworkRequest request(tts_url(CARTER_ID));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        request.setRawHeader("Content-Type", "application/json");
        QNetworkReply* first = nam.post(request, QByteArray(R"({"text":"First of two at once."})"));
        QTRY_COMPARE(server.state().eleven_in_flight(), 1);
        const Reply second = run(nam.post(request, QByteArray(R"({"text":"Second."})")));
        QCOMPARE(second.status, 429);
        const Reply done = run(first);
        QCOMPARE(done.status, 200);
        QTRY_COMPARE(server.state().eleven_in_flight(), 0);
    }

    // ---- transport faults ----

    void delay_before_status_line() {
        server.script_replies(Route::KeyService, {make_script([&](ReplyScript& s) { s.delay_ms = 600; })});
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.elapsed_ms >= 550, qPrintable(QString::number(reply.elapsed_ms)));
    }

    void slow_to_accept() {
        server.update_settings([](Settings& s) { s.accept_delay_ms = 600; });
        QNetworkAccessManager fresh; // a new connection
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(fresh.get(request));
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.elapsed_ms >= 550, qPrintable(QString::number(reply.elapsed_ms)));
    }

    void silence_hits_transfer_timeout() {
        server.script_replies(Route::KeyService, {make_script([&](ReplyScript& s) { s.silent = true; })});
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        request.setTransferTimeout(400);
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.error, QNetworkReply::OperationCanceledError);
        QCOMPARE(server.requests(Route::KeyService).last().status, -1);
    }

    void cut_mid_body() {
        server.script_replies(Route::ElevenTts,
                              {make_script([&](ReplyScript& s) { s.close_after_body_bytes = 1000; })});
        QNetworkRequest request(tts_url(CARTER_ID));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        request.setRawHeader("Content-Type", "application/json");
        const Reply reply =
            run(nam.post(request, QByteArray(R"({"text":"This reply is cut short on purpose."})")));
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.error != QNetworkReply::NoError);
        QVERIFY(reply.body.size() <= 1000);
    }

    void garbage_reply() {
        // As a default, since Qt sends a GET again once when a connection fails before any reply.
        server.set_route_default(Route::KeyService, make_script([&](ReplyScript& s) { s.garbage = true; }));
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(nam.get(request));
        QVERIFY(reply.error != QNetworkReply::NoError);
        QCOMPARE(reply.status, 0);
        QVERIFY(server.requests(Route::KeyService).last().note.contains("garbage"));
    }

    void body_in_pieces_a_delay_apart() {
        server.script_replies(Route::KeyService, {make_script([&](ReplyScript& s) {
                                  s.piece_bytes = 20;
                                  s.chunk_delay_ms = 60;
                              })});
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, KeyService::keys_json());
        const qint64 pieces = (reply.body.size() + 19) / 20;
        QVERIFY2(reply.ready_reads >= pieces - 1, qPrintable(QString::number(reply.ready_reads)));
        QVERIFY2(reply.elapsed_ms >= (pieces - 1) * 60 - 50, qPrintable(QString::number(reply.elapsed_ms)));
    }

    void body_padded_to_a_size() {
        constexpr qint64 SIZE = 3 * 1024 * 1024 + 17;
        server.script_replies(Route::KeyService,
                              {make_script([&](ReplyScript& s) { s.pad_to_bytes = SIZE; })});
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        const Reply reply = run(nam.get(request));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(SIZE));
        QCOMPARE(reply.body.size(), SIZE);
        // Still the reply it was, with blanks after it: JSON takes them.
        QVERIFY(reply.body.startsWith(KeyService::keys_json()));
        QCOMPARE(reply.body.mid(KeyService::keys_json().size()).trimmed(), QByteArray());
        QVERIFY(reply.json().contains(QStringLiteral("keys")));
    }

    void endless_body_keeps_coming() {
        constexpr qint64 ENOUGH = 12 * 1024 * 1024;
        server.script_replies(Route::ElevenVoices, {make_script([&](ReplyScript& s) { s.endless = true; })});
        QNetworkRequest request(QUrl(server.base_url().toString() + QStringLiteral("/v1/voices")));
        request.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        QNetworkReply* reply = nam.get(request);
        qint64 received = 0;
        connect(reply, &QNetworkReply::readyRead, this, [&] {
            received += reply->readAll().size();
            if (received >= ENOUGH)
                reply->abort();
        });
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
        QVERIFY2(received >= ENOUGH, qPrintable(QString::number(received)));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!reply->hasRawHeader("Content-Length"));
        reply->deleteLater();
        // The stand-in lets go of the connection once the client does.
        QTRY_VERIFY(server.requests(Route::ElevenVoices).last().note.contains("endless"));
    }

    // An orderly close and a reset, as a client's socket sees them.
    void cut_closes_in_order_and_reset_resets_data() {
        QTest::addColumn<bool>("reset");
        QTest::newRow("close_after_body_bytes") << false;
        QTest::newRow("reset_after_body_bytes") << true;
    }
    void cut_closes_in_order_and_reset_resets() {
        QFETCH(bool, reset);
        server.script_replies(Route::KeyService, {make_script([&](ReplyScript& s) {
                                  (reset ? s.reset_after_body_bytes : s.close_after_body_bytes) = 30;
                              })});
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const QByteArray request =
            "GET /get-keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer demo-token\r\n\r\n";
        QCOMPARE(::send(fd, request.constData(), static_cast<size_t>(request.size()), 0), request.size());
        QByteArray received;
        int end_errno = 0;
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, n);
                continue;
            }
            end_errno = n == 0 ? 0 : errno;
            break;
        }
        ::close(fd);
        QCOMPARE(end_errno, reset ? ECONNRESET : 0);
        const qsizetype head = received.indexOf("\r\n\r\n");
        QVERIFY(head > 0);
        QVERIFY(received.startsWith("HTTP/1.1 200"));
        // The reset may take unread bytes with it; the orderly close never does.
        if (reset)
            QVERIFY(received.size() - head - 4 <= 30);
        else
            QCOMPARE(received.size() - head - 4, 30);
    }

    void refuses_connections_and_takes_them_again() {
        QNetworkRequest request(server.key_service_url());
        request.setRawHeader("Authorization", "Bearer demo-token");
        QCOMPARE(run(nam.get(request)).status, 200); // a connection to keep alive
        server.refuse_connections();
        QCOMPARE(run(nam.get(request)).error, QNetworkReply::ConnectionRefusedError);
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(!probe.waitForConnected(5000));
        QCOMPARE(probe.error(), QAbstractSocket::ConnectionRefusedError);
        QVERIFY(server.accept_connections());
        QCOMPARE(run(nam.get(request)).status, 200);
    }

    void keep_alive_and_chunked_request_body() {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        // Two requests written at once; the second has a chunked body.
        socket.write("GET /get-keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer demo-token\r\n\r\n"
                     "POST /v1/text-to-speech/nobody HTTP/1.1\r\nHost: x\r\nxi-api-key: " +
                     QByteArray(DEMO_ELEVEN_KEY) +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\n{\"tex\r\n9\r\nt\":\"Hi.\"}\r\n0\r\n\r\n");
        QByteArray buffer;
        RawExchange first;
        RawExchange second;
        QVERIFY(read_raw_reply(socket, buffer, &first));
        QVERIFY(read_raw_reply(socket, buffer, &second));
        QVERIFY(first.head.startsWith("HTTP/1.1 200"));
        QVERIFY(second.head.startsWith("HTTP/1.1 400"));
        QVERIFY(second.body.contains("voice_not_found"));
        const QList<RecordedRequest> seen = server.requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].connection_id, seen[1].connection_id);
        QCOMPARE(seen[1].body, QByteArray("{\"text\":\"Hi.\"}"));
    }

    void malformed_request() {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /get-keys HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n");
        QByteArray buffer;
        RawExchange reply;
        QVERIFY(read_raw_reply(socket, buffer, &reply));
        QVERIFY(reply.head.startsWith("HTTP/1.1 400"));
    }

    // ---- control endpoint ----

    void control_endpoint() {
        const QUrl faults(server.base_url().toString() + QStringLiteral("/_standin/faults"));
        QNetworkRequest post(faults);
        post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QCOMPARE(
            run(nam.post(post, QByteArray("{\"replies\":{\"keys\":[503,{\"status\":200,\"body\":\"[1]\"}]},"
                                          "\"settings\":{\"clock_skew_seconds\":120}}")))
                .status,
            200);
        QCOMPARE(server.settings().clock_skew_seconds, 120);
        QNetworkRequest keys(server.key_service_url());
        keys.setRawHeader("Authorization", "Bearer demo-token");
        QCOMPARE(run(nam.get(keys)).status, 503);
        QCOMPARE(run(nam.get(keys)).body, QByteArray("[1]"));
        QCOMPARE(run(nam.get(keys)).status, 200);

        // A bad script is refused whole.
        const Reply bad =
            run(nam.post(post, QByteArray("{\"replies\":{\"keys\":[429]},\"edge_turns\":[\"nonsense\"]}")));
        QCOMPARE(bad.status, 400);
        QVERIFY(bad.json().value(QLatin1String("error")).toString().contains(QLatin1String("nonsense")));
        QCOMPARE(run(nam.get(keys)).status, 200);
        QCOMPARE(run(nam.post(post, QByteArray("not json"))).status, 400);

        // The record, without the control requests.
        const Reply record = run(nam.get(
            QNetworkRequest(QUrl(server.base_url().toString() + QStringLiteral("/_standin/requests")))));
        const QJsonArray requests = record.json().value(QLatin1String("requests")).toArray();
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests[0].toObject().value(QLatin1String("status")).toInt(), 503);
        QCOMPARE(requests[0].toObject().value(QLatin1String("route")).toString(), QStringLiteral("keys"));

        QNetworkRequest reset(QUrl(server.base_url().toString() + QStringLiteral("/_standin/reset")));
        QCOMPARE(run(nam.post(reset, QByteArray())).status, 200);
        QCOMPARE(server.settings().clock_skew_seconds, 0);
        QVERIFY(server.requests().isEmpty());
    }

    // Every setting is read and listed by its name; a value of the wrong kind is refused with a
    // message that names the setting, and changes nothing. Keys are taken and never listed.
    void control_settings_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("error");    // empty: taken
        QTest::addColumn<QString>("listed");   // "settings.<name>" or "speech.settings.<name>"
        QTest::addColumn<QByteArray>("value"); // as listed, JSON; empty: not listed
        QTest::newRow("the token form, in any case")
            << QByteArray(R"({"settings":{"edge_token":"V1"}})") << ""
            << "settings.edge_token" << QByteArray(R"("v1")");
        QTest::newRow("a skew behind") << QByteArray(R"({"settings":{"clock_skew_seconds":-120}})") << ""
                                       << "settings.clock_skew_seconds" << QByteArray("-120");
        QTest::newRow("a check") << QByteArray(R"({"settings":{"check_muid":true}})") << ""
                                 << "settings.check_muid" << QByteArray("true");
        QTest::newRow("a delay") << QByteArray(R"({"settings":{"edge_frame_delay_ms":40}})") << ""
                                 << "settings.edge_frame_delay_ms" << QByteArray("40");
        QTest::newRow("a recognition threshold")
            << QByteArray(R"({"speech":{"settings":{"threshold":0.5}}})") << ""
            << "speech.settings.threshold" << QByteArray("0.5");
        QTest::newRow("a recognition time") << QByteArray(R"({"speech":{"settings":{"min_ms":100}}})") << ""
                                            << "speech.settings.min_ms" << QByteArray("100");
        QTest::newRow("the ElevenLabs key, taken and not listed")
            << QByteArray(R"({"settings":{"eleven_key":"sk_other"}})") << ""
            << "settings.eleven_key" << QByteArray();
        QTest::newRow("the recognition key, taken and not listed")
            << QByteArray(R"({"speech":{"settings":{"key":"other"}}})") << ""
            << "speech.settings.key" << QByteArray();
        QTest::newRow("an unknown token form")
            << QByteArray(R"({"settings":{"edge_token":"v3"}})") << R"("edge_token" must be "v1" or "v2")"
            << "" << QByteArray();
        QTest::newRow("a check that is no boolean")
            << QByteArray(R"({"settings":{"check_origin":1}})") << R"("check_origin" must be true or false)"
            << "" << QByteArray();
        QTest::newRow("a delay that is text") << QByteArray(R"({"settings":{"accept_delay_ms":"5"}})")
                                              << R"("accept_delay_ms" must be a number)"
                                              << "" << QByteArray();
        QTest::newRow("a delay with a fraction") << QByteArray(R"({"settings":{"accept_delay_ms":1.5}})")
                                                 << R"("accept_delay_ms" must be a whole number)"
                                                 << "" << QByteArray();
        QTest::newRow("a skew beyond 64 bits") << QByteArray(R"({"settings":{"clock_skew_seconds":1e300}})")
                                               << R"("clock_skew_seconds" must be a whole number)"
                                               << "" << QByteArray();
        QTest::newRow("a recognition time beyond 32 bits")
            << QByteArray(R"({"speech":{"settings":{"idle_timeout_ms":3e9}}})")
            << R"("idle_timeout_ms" must be a whole number)"
            << "" << QByteArray();
        QTest::newRow("a threshold that is text")
            << QByteArray(R"({"speech":{"settings":{"threshold":"x"}}})") << R"("threshold" must be a number)"
            << "" << QByteArray();
        QTest::newRow("an unknown setting")
            << QByteArray(R"({"settings":{"nope":1}})") << R"(unknown setting "nope")"
            << "" << QByteArray();
        QTest::newRow("an unknown recognition setting") << QByteArray(R"({"speech":{"settings":{"nope":1}}})")
                                                        << R"(unknown speech setting member "nope")"
                                                        << "" << QByteArray();
        QTest::newRow("no gap") << QByteArray(R"({"speech":{"settings":{"gap_ms":0}}})")
                                << "gap_ms and hypothesis_ms must be above 0"
                                << "" << QByteArray();
    }
    void control_settings() {
        QFETCH(QByteArray, script);
        QFETCH(QString, error);
        QFETCH(QString, listed);
        QFETCH(QByteArray, value);
        const QJsonObject before = server.state().faults_to_json();
        QString got;
        QCOMPARE(server.apply_json(QJsonDocument::fromJson(script).object(), &got), error.isEmpty());
        QCOMPARE(got, error);
        const QJsonObject after = server.state().faults_to_json();
        if (!error.isEmpty()) {
            QCOMPARE(after, before);
            return;
        }
        QJsonObject listing = after;
        const QStringList path = listed.split(QLatin1Char('.'));
        for (const QString& step : path.first(path.size() - 1))
            listing = listing.value(step).toObject();
        if (value.isEmpty()) {
            QVERIFY(!listing.contains(path.last()));
            return;
        }
        const QJsonValue expected = QJsonDocument::fromJson("[" + value + "]").array().first();
        QCOMPARE(listing.value(path.last()), expected);
    }

    // ---- the program ----

    void separate_program() {
        const QString build = qEnvironmentVariable(
            "VANTRI_BUILD_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
        const QString program = build + QStringLiteral("/vantri-standin");
        QVERIFY2(QFileInfo::exists(program), qPrintable(program));
        QProcess process;
        process.setProgram(program);
        process.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--token"),
                              QStringLiteral("secret-token-123"), QStringLiteral("--edge-token"),
                              QStringLiteral("v1")});
        process.start();
        QVERIFY(process.waitForStarted(5000));
        QVERIFY(process.waitForReadyRead(10000));
        QByteArray first = process.readLine();
        QVERIFY2(first.startsWith("listening on "), first.constData());
        const quint16 port = static_cast<quint16>(first.mid(13).trimmed().toUInt());
        QVERIFY(port > 0);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

        QNetworkRequest keys(QUrl(base + QStringLiteral("/get-keys")));
        keys.setRawHeader("Authorization", "Bearer secret-token-123");
        QCOMPARE(run(nam.get(keys)).status, 200);
        QNetworkRequest voices(QUrl(base + QStringLiteral("/v1/voices?show_legacy=true")));
        voices.setRawHeader("xi-api-key", DEMO_ELEVEN_KEY);
        QCOMPARE(run(nam.get(voices)).status, 200);
        QNetworkRequest control(QUrl(base + QStringLiteral("/_standin/faults")));
        control.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QCOMPARE(run(nam.post(control, QByteArray("{\"replies\":{\"eleven.voices\":[500]}}"))).status, 200);
        QCOMPARE(run(nam.get(voices)).status, 500);

        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT((log += process.readAll()).count('\n') >= 4, 5000);
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        log += process.readAll();
        const QList<QByteArray> lines = log.trimmed().split('\n');
        QCOMPARE(lines.value(0), QByteArray("GET /get-keys 200"));
        QCOMPARE(lines.value(1), QByteArray("GET /v1/voices 200"));
        QCOMPARE(lines.value(2), QByteArray("POST /_standin/faults 200"));
        QCOMPARE(lines.value(3), QByteArray("GET /v1/voices 500"));
        QVERIFY(!log.contains("secret-token-123"));
        QVERIFY(!log.contains(DEMO_ELEVEN_KEY));
        QVERIFY(!log.contains('?'));
    }

private:
    QUrl tts_url(const QByteArray& voice) const {
        return QUrl(server.base_url().toString() + QStringLiteral("/v1/text-to-speech/") +
                    QString::fromLatin1(voice));
    }

    Reply run(QNetworkReply* reply) {
        Reply out;
        QElapsedTimer timer;
        timer.start();
        connect(reply, &QNetworkReply::readyRead, this, [&out, reply] {
            ++out.ready_reads;
            out.body += reply->readAll();
        });
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        if (reply->isOpen())
            out.body += reply->readAll();
        out.elapsed_ms = timer.elapsed();
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.error = reply->error();
        out.headers = reply->rawHeaderPairs();
        reply->disconnect(this);
        reply->deleteLater();
        return out;
    }

    StandinServer server;
    QNetworkAccessManager nam;
};

QTEST_GUILESS_MAIN(TestStandinHttp)
#include "tst_standin_http.moc"
