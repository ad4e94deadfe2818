#include "config/credentials.h"
#include "tests/config/test_credentials_support.h"
#include "tools/standin/standin_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>

using namespace vantri;
using namespace vantri::test;
using standin::Route;

namespace {

const QString TOKEN = QStringLiteral("tok-SECRET-fetch");

QJsonObject object_of(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

QJsonObject demo_keys() {
    return {{QStringLiteral("azure_key"), QLatin1String(standin::DEMO_AZURE_KEY)},
            {QStringLiteral("azure_region"), QLatin1String(standin::DEMO_AZURE_REGION)},
            {QStringLiteral("eleven_key"), QLatin1String(standin::DEMO_ELEVEN_KEY)}};
}

QJsonObject preset_keys(const char* preset) {
    const auto body = standin::StandinState::preset_body(Route::KeyService, QLatin1String(preset));
    return object_of(body.value_or(QByteArray())).value(QStringLiteral("keys")).toObject();
}

QStringList secrets() {
    return {TOKEN, QStringLiteral("tok-SECRET-wrong"), QLatin1String(standin::DEMO_AZURE_KEY),
            QLatin1String(standin::DEMO_ELEVEN_KEY)};
}

} // namespace

class TestCredentialsFetch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        fixture_.init_suite();
        server_.update_settings([](standin::Settings& s) { s.key_service_token = TOKEN.toUtf8(); });
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
    }
    void init() {
        fixture_.init_case();
        qputenv("VANTRI_KEY_SERVICE_URL", server_.key_service_url().toEncoded());
        server_.clear_faults();
        server_.clear_records();
    }

    void reply_data();
    void reply();
    void missing_token_sends_nothing();
    void transport_failure_data();
    void transport_failure();

private:
    CredentialsFixture fixture_;
    standin::StandinServer server_;
};

void TestCredentialsFetch::reply_data() {
    QTest::addColumn<QByteArray>("reply"); // one scripted key service reply; empty: the service's own
    QTest::addColumn<QString>("token");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QString>("failure"); // in the logged description; empty: no log line

    QTest::newRow("success") << QByteArray() << TOKEN << demo_keys() << QString();
    QTest::newRow("extra members carried")
        << QByteArray(R"({"preset":"extra_members"})") << TOKEN << preset_keys("extra_members") << QString();
    QTest::newRow("some members only")
        << QByteArray(R"({"preset":"keys_partial"})") << TOKEN << preset_keys("keys_partial") << QString();
    QTest::newRow("members that are not text carried")
        << QByteArray(R"({"body_json":{"keys":{"azure_key":5,"azure_region":null}}})") << TOKEN
        << object_of(R"({"azure_key":5,"azure_region":null})") << QString();

    // A "keys" member that stands for no keys: an empty record, silently.
    for (const char* preset : {"no_keys", "empty_object", "keys_null", "keys_false", "keys_zero",
                               "keys_empty_text", "keys_empty_array", "keys_empty_object"})
        QTest::newRow(preset) << QByteArray(R"({"preset":")") + preset + "\"}" << TOKEN << QJsonObject()
                              << QString();
    QTest::newRow("keys 0.0") << QByteArray(R"({"body":"{\"keys\":0.0}"})") << TOKEN << QJsonObject()
                              << QString();

    QTest::newRow("wrong token: 401")
        << QByteArray() << QStringLiteral("tok-SECRET-wrong") << QJsonObject() << QStringLiteral("401");
    QTest::newRow("500") << QByteArray(R"({"status":500})") << TOKEN << QJsonObject()
                         << QStringLiteral("500");
    QTest::newRow("599 with keys in the body")
        << QByteArray(R"({"status":599,"body_json":{"keys":{"azure_key":"k"}}})") << TOKEN << QJsonObject()
        << QStringLiteral("599");
    QTest::newRow("400") << QByteArray(R"({"status":400})") << TOKEN << QJsonObject()
                         << QStringLiteral("400");
    QTest::newRow("not JSON") << QByteArray(R"({"preset":"not_json"})") << TOKEN << QJsonObject()
                              << QStringLiteral("not JSON");
    QTest::newRow("bytes that are not text")
        << QByteArray(R"({"preset":"garbage"})") << TOKEN << QJsonObject() << QStringLiteral("not JSON");
    QTest::newRow("empty body") << QByteArray(R"({"body":""})") << TOKEN << QJsonObject()
                                << QStringLiteral("not JSON");
    QTest::newRow("top-level array") << QByteArray(R"({"preset":"array"})") << TOKEN << QJsonObject()
                                     << QStringLiteral("not a JSON object");
    QTest::newRow("top-level text") << QByteArray(R"({"body":"\"keys\""})") << TOKEN << QJsonObject()
                                    << QStringLiteral("JSON");

    // Neither empty nor a record.
    QTest::newRow("keys text") << QByteArray(R"({"body_json":{"keys":"standin-azure-key-7c1f04b2d9e3"}})")
                               << TOKEN << QJsonObject() << QStringLiteral("keys member is not an object");
    QTest::newRow("keys number") << QByteArray(R"({"body_json":{"keys":7}})") << TOKEN << QJsonObject()
                                 << QStringLiteral("keys member is not an object");
    QTest::newRow("keys true") << QByteArray(R"({"body_json":{"keys":true}})") << TOKEN << QJsonObject()
                               << QStringLiteral("keys member is not an object");
    QTest::newRow("keys list") << QByteArray(R"({"body_json":{"keys":[{"azure_key":"k"}]}})") << TOKEN
                               << QJsonObject() << QStringLiteral("keys member is not an object");
}

void TestCredentialsFetch::reply() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, token);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, failure);

    if (!reply.isEmpty()) {
        const QJsonObject script{
            {QStringLiteral("replies"), QJsonObject{{QStringLiteral("keys"), QJsonArray{object_of(reply)}}}}};
        QString error;
        QVERIFY2(server_.apply_json(script, &error), qPrintable(error));
    }

    QCOMPARE(config::fetch_api_keys(token), expected);

    // One plain GET with the bearer token, and no second try.
    const QList<standin::RecordedRequest> seen = server_.requests(Route::KeyService);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].method, QByteArray("GET"));
    QCOMPARE(seen[0].path, QByteArray("/get-keys"));
    QVERIFY(!seen[0].has_query);
    QCOMPARE(seen[0].body, QByteArray());
    QCOMPARE(seen[0].header("Authorization"), "Bearer " + token.toUtf8());

    if (failure.isEmpty()) {
        QCOMPARE(fixture_.messages(), QStringList());
    } else {
        const QStringList errors = fixture_.errors();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(fixture_.messages().size(), 1);
        QVERIFY2(errors[0].startsWith(QLatin1String("Failed to fetch demo keys: ")), qPrintable(errors[0]));
        QVERIFY2(errors[0].contains(failure), qPrintable(errors[0]));
    }
    fixture_.check_no_leak(secrets());
}

void TestCredentialsFetch::missing_token_sends_nothing() {
    QCOMPARE(config::fetch_api_keys(QString()), QJsonObject());
    QCOMPARE(fixture_.errors(), QStringList{QStringLiteral("Missing AUTH_TOKEN. Demo keys not fetched.")});
    QCOMPARE(fixture_.messages().size(), 1);
    QCOMPARE(server_.requests().size(), 0);
    fixture_.check_no_leak(secrets());
}

void TestCredentialsFetch::transport_failure_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("waits_for_time_out");

    QTest::newRow("connection refused") << QStringLiteral("refused") << false;
    QTest::newRow("no connection within 5 s") << QStringLiteral("not accepted") << true;
    QTest::newRow("no reply data for 5 s") << QStringLiteral("silent") << true;
}

void TestCredentialsFetch::transport_failure() {
    QFETCH(QString, fault);
    QFETCH(bool, waits_for_time_out);

    // A server of its own, so that the connection is a new one.
    standin::Settings slow;
    slow.key_service_token = TOKEN.toUtf8();
    slow.accept_delay_ms = 8000;
    standin::StandinServer not_accepting(slow);

    if (fault == QLatin1String("refused")) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("VANTRI_KEY_SERVICE_URL", "http://127.0.0.1:" + QByteArray::number(port) + "/get-keys");
    } else if (fault == QLatin1String("not accepted")) {
        QVERIFY2(not_accepting.start_in_thread(), qPrintable(not_accepting.error_text()));
        qputenv("VANTRI_KEY_SERVICE_URL", not_accepting.key_service_url().toEncoded());
    } else {
        standin::ReplyScript script;
        script.silent = true;
        server_.script_replies(Route::KeyService, {script});
    }

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(config::fetch_api_keys(TOKEN), QJsonObject());
    const qint64 elapsed = clock.elapsed();

    if (waits_for_time_out) {
        // The rule is 5 s without data; the bounds leave room for a loaded machine.
        QVERIFY2(elapsed >= 4500 && elapsed < 15000, qPrintable(QString::number(elapsed)));
    }
    const QStringList errors = fixture_.errors();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(QLatin1String("Failed to fetch demo keys: ")), qPrintable(errors[0]));
    if (waits_for_time_out)
        QVERIFY2(errors[0].contains(QLatin1String("5 s")), qPrintable(errors[0]));
    not_accepting.stop();
    fixture_.check_no_leak(secrets());
}

QTEST_GUILESS_MAIN(TestCredentialsFetch)
#include "test_credentials_fetch.moc"
