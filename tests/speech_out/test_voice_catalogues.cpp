#include "app/failure.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "speech_out/voice_catalogues.h"
#include "standin_scripts.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/standin_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;
using standin::ReplyScript;
using standin::Route;

namespace {

constexpr char FAILED_PREFIX[] = "Fetching ElevenLabs voices failed: ";
constexpr char DEAD_BASE[] = "http://127.0.0.1:1"; // nothing listens on port 1

QString demo_key() {
    return QString::fromLatin1(standin::DEMO_ELEVEN_KEY);
}

QStringList members(const QJsonArray& records, const char* member) {
    QStringList out;
    for (const QJsonValue& record : records)
        out << record.toObject().value(QLatin1String(member)).toString();
    return out;
}

ReplyScript script_preset(const char* preset) {
    ReplyScript script;
    script.preset = QString::fromLatin1(preset);
    return script;
}

ReplyScript script_silent() {
    ReplyScript script;
    script.silent = true;
    return script;
}

using vantri::test::ScopedEnv;

} // namespace

class TestVoiceCatalogues : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    LogCapture log_;

    // The one WARNING line a failed ElevenLabs fetch writes, and that it holds no key.
    void expect_one_failure_line(const QString& key) {
        const QStringList messages = log_.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QLatin1String(FAILED_PREFIX)), qPrintable(messages[0]));
        QVERIFY2(messages[0].size() > qsizetype(sizeof(FAILED_PREFIX)), qPrintable(messages[0]));
        QVERIFY2(log_.text().contains(QStringLiteral(" WARNING ") + QLatin1String(FAILED_PREFIX)),
                 qPrintable(log_.text()));
        if (!key.isEmpty())
            QVERIFY2(!log_.text().contains(key), qPrintable(log_.text()));
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
    }

    void init() {
        server_.state().reset();
        log_.mark();
    }

    void eleven_voices_in_the_reply_order_with_the_key_sent() {
        const QJsonArray voices = fetch_eleven_voices(server_.elevenlabs_api_base(), demo_key());
        QStringList names;
        QStringList ids;
        for (const standin::ElevenVoice& voice : standin::eleven_voices()) {
            names << voice.name;
            ids << voice.voice_id;
        }
        QCOMPARE(members(voices, "name"), names);
        QCOMPARE(members(voices, "voice_id"), ids);
        const QList<standin::RecordedRequest> requests = server_.requests(Route::ElevenVoices);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, QByteArray("/v1/voices"));
        QCOMPARE(requests[0].header("xi-api-key"), QByteArray(standin::DEMO_ELEVEN_KEY));
        QCOMPARE(log_.messages(), QStringList());
    }

    void reply_order_is_kept_not_sorted() {
        // Names out of any sorted order, as a reply may list them.
        ReplyScript script;
        script.body =
            QByteArray(R"({"voices":[{"name":"Zed","voice_id":"z1"},{"name":"adam","voice_id":"a2"},)"
                       R"({"name":"Mia","voice_id":"m3"}]})");
        server_.script_replies(Route::ElevenVoices, {script});
        const QJsonArray voices = fetch_eleven_voices(server_.elevenlabs_api_base(), demo_key());
        QCOMPARE(members(voices, "name"),
                 (QStringList{QStringLiteral("Zed"), QStringLiteral("adam"), QStringLiteral("Mia")}));
        QCOMPARE(members(voices, "voice_id"),
                 (QStringList{QStringLiteral("z1"), QStringLiteral("a2"), QStringLiteral("m3")}));
    }

    void an_empty_key_is_sent_as_an_empty_header_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("empty text") << QStringLiteral("");
        QTest::newRow("null text (no override, no demo key)") << QString();
    }
    void an_empty_key_is_sent_as_an_empty_header() {
        QFETCH(QString, key);
        // Without a key the header still goes out, empty; this stand-in takes the empty key.
        server_.update_settings([](standin::Settings& settings) { settings.eleven_key = QByteArray(""); });
        const QJsonArray voices = fetch_eleven_voices(server_.elevenlabs_api_base(), key);
        const QList<standin::RecordedRequest> requests = server_.requests(Route::ElevenVoices);
        QCOMPARE(requests.size(), 1);
        QVERIFY2(requests[0].has_header("xi-api-key"), requests[0].note.constData());
        QCOMPARE(requests[0].header("xi-api-key"), QByteArray());
        QCOMPARE(voices.size(), standin::eleven_voices().size());
    }

    void eleven_failures_give_an_empty_list_and_one_warning_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("dead");
        QTest::addColumn<ReplyScript>("script");
        QTest::newRow("refused key (401)")
            << QStringLiteral("sk_wrong_secret_4f1d") << false << ReplyScript();
        QTest::newRow("scripted 401") << demo_key() << false << script_status(401);
        QTest::newRow("server error (500)") << demo_key() << false << script_status(500);
        QTest::newRow("not JSON") << demo_key() << false << script_preset("not_json");
        QTest::newRow("top-level array") << demo_key() << false << script_preset("array");
        QTest::newRow("connection refused") << demo_key() << true << ReplyScript();
    }
    void eleven_failures_give_an_empty_list_and_one_warning() {
        QFETCH(QString, key);
        QFETCH(bool, dead);
        QFETCH(ReplyScript, script);
        server_.script_replies(Route::ElevenVoices, {script});
        const QUrl base = dead ? QUrl(QString::fromLatin1(DEAD_BASE)) : server_.elevenlabs_api_base();
        const QJsonArray voices = fetch_eleven_voices(base, key);
        QCOMPARE(voices, QJsonArray());
        expect_one_failure_line(key);
    }

    void replies_without_voices_give_an_empty_list_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("silent");
        // A reply without the member is an empty catalogue, not a failure.
        QTest::newRow("no voices member") << QStringLiteral("no_voices") << true;
        QTest::newRow("empty list") << QStringLiteral("empty_list") << true;
        // A null member is no list; whether it is logged is not the point here.
        QTest::newRow("voices null") << QStringLiteral("voices_null") << false;
    }
    void replies_without_voices_give_an_empty_list() {
        QFETCH(QString, preset);
        QFETCH(bool, silent);
        ReplyScript script;
        script.preset = preset;
        server_.script_replies(Route::ElevenVoices, {script});
        const QJsonArray voices = fetch_eleven_voices(server_.elevenlabs_api_base(), demo_key());
        QCOMPARE(voices, QJsonArray());
        QCOMPARE(server_.requests(Route::ElevenVoices).size(), 1);
        if (silent)
            QCOMPARE(log_.messages(), QStringList());
        QVERIFY(!log_.text().contains(demo_key()));
    }

    void a_reply_slower_than_five_seconds_fails_after_about_five_data() {
        QTest::addColumn<ReplyScript>("script");
        QTest::newRow("answers after 10 s") << script_delay(10000);
        QTest::newRow("never answers") << script_silent();
    }
    void a_reply_slower_than_five_seconds_fails_after_about_five() {
        QFETCH(ReplyScript, script);
        server_.script_replies(Route::ElevenVoices, {script});
        QElapsedTimer clock;
        clock.start();
        const QJsonArray voices = fetch_eleven_voices(server_.elevenlabs_api_base(), demo_key());
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(voices, QJsonArray());
        QVERIFY2(elapsed >= 4500 && elapsed < 9000, qPrintable(QString::number(elapsed)));
        expect_one_failure_line(demo_key());
    }

    void edge_voices_whole_and_in_order() {
        const QJsonArray voices = fetch_edge_voices();
        const QJsonArray served = QJsonDocument::fromJson(standin::edge_voice_list_json()).array();
        QVERIFY(served.size() > 5);
        // Every record with every member, not only "ShortName", and none filtered out.
        QCOMPARE(voices, served);
        QCOMPARE(server_.requests(Route::EdgeVoices).size(), 1);
        QCOMPARE(log_.messages(), QStringList());
    }

    void edge_list_failures_raise_a_clear_error_data() {
        QTest::addColumn<bool>("dead");
        QTest::addColumn<QList<ReplyScript>>("scripts");
        QTest::newRow("connection refused") << true << QList<ReplyScript>();
        QTest::newRow("server error (500)")
            << false << QList<ReplyScript>{script_status(500), script_status(500)};
        QTest::newRow("refused twice (403)")
            << false << QList<ReplyScript>{script_status(403), script_status(403), script_status(403)};
        ReplyScript object;
        object.body = QByteArray(R"({"voices":[]})");
        QTest::newRow("not a JSON array") << false << QList<ReplyScript>{object, object};
    }
    void edge_list_failures_raise_a_clear_error() {
        QFETCH(bool, dead);
        QFETCH(QList<ReplyScript>, scripts);
        server_.script_replies(Route::EdgeVoices, scripts);
        const ScopedEnv base("VANTRI_EDGE_TTS_BASE",
                             dead ? QByteArray(DEAD_BASE) : server_.edge_tts_base().toEncoded());
        try {
            fetch_edge_voices();
            QFAIL("fetch_edge_voices returned without the voice list");
        } catch (const VantriError& error) {
            QCOMPARE(error.kind(), QStringLiteral("EdgeVoiceListError"));
            // It tells the user what to do.
            QVERIFY2(error.message().contains(QStringLiteral("check the internet connection")),
                     qPrintable(error.message()));
            QVERIFY2(error.message().contains(QStringLiteral("start Vantri again")),
                     qPrintable(error.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TestVoiceCatalogues)
#include "test_voice_catalogues.moc"
