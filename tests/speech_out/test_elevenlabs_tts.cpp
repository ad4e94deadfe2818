#include "app/log.h"
#include "log_capture.h"
#include "speech_out/elevenlabs_tts.h"
#include "standin_scripts.h"
#include "tools/standin/standin_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;
using standin::ReplyScript;
using standin::Route;

namespace {
constexpr char CARTER_ID[] = "Qv3hCarterMtnKing8Xz";
}

class TestElevenLabsTts : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    test::LogCapture log_;
    QTemporaryDir audio_;
    QString path() const { return QDir(audio_.path()).filePath(QStringLiteral("tts_1.mp3")); }

private slots:
    void initTestCase() { QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text())); }

    void init() {
        server_.clear_faults();
        server_.clear_records();
        log_.mark();
        QFile::remove(path());
    }

    void outcomes_data() {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("posts");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<int>("min_ms");
        QTest::addColumn<int>("max_ms");
        const QString auth = QStringLiteral("ElevenLabs auth error (%1).");
        const QString limited = QStringLiteral("ElevenLabs rate limited; retrying\u2026");
        const QString done = QStringLiteral("ElevenLabs TTS completely failed.");
        QTest::newRow("401: one post, no wait")
            << QList<int>{401} << false << 1 << QStringList{auth.arg(401), done} << 0 << 1500;
        QTest::newRow("403: one post, no wait")
            << QList<int>{403} << false << 1 << QStringList{auth.arg(403), done} << 0 << 1500;
        QTest::newRow("three 429s") << QList<int>{429, 429, 429} << false << 3
                                    << QStringList{limited, limited, limited, done} << 6000 << 15000;
        QTest::newRow("429 then 200")
            << QList<int>{429, 0} << true << 2 << QStringList{limited} << 2000 << 10000;
    }
    void outcomes() {
        QFETCH(QList<int>, statuses);
        QFETCH(bool, succeeds);
        QFETCH(int, posts);
        QFETCH(QStringList, log);
        QFETCH(int, min_ms);
        QFETCH(int, max_ms);
        QList<ReplyScript> scripts;
        for (const int status : statuses)
            scripts << script_status(status);
        server_.script_replies(Route::ElevenTts, scripts);
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        QElapsedTimer clock;
        clock.start();
        const bool ok = tts.synthesize(QStringLiteral("Hello there."), QString::fromLatin1(CARTER_ID),
                                       QString::fromLatin1(standin::DEMO_ELEVEN_KEY), path());
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(ok, succeeds);
        QCOMPARE(server_.requests(Route::ElevenTts).size(), posts);
        QCOMPARE(log_.messages(), log);
        QVERIFY2(elapsed >= min_ms && elapsed <= max_ms, qPrintable(QString::number(elapsed)));
        QCOMPARE(QFileInfo::exists(path()) && QFileInfo(path()).size() > 1000, succeeds);
    }

    void server_error_then_success_waits_one_second() {
        server_.script_replies(Route::ElevenTts, {script_status(500)});
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tts.synthesize(QStringLiteral("Second time lucky."), QString::fromLatin1(CARTER_ID),
                               QString::fromLatin1(standin::DEMO_ELEVEN_KEY), path()));
        QVERIFY(clock.elapsed() >= 1000);
        const QStringList messages = log_.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QStringLiteral("ElevenLabs TTS failed: ")), qPrintable(messages[0]));
        QVERIFY(messages[0].contains(QStringLiteral("500")));
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.size() > 1000);
    }

    void a_wrong_key_is_an_auth_error_and_never_logged() {
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        QVERIFY(!tts.synthesize(QStringLiteral("x"), QString::fromLatin1(CARTER_ID),
                                QStringLiteral("sk_wrong_secret_key"), path()));
        QCOMPARE(log_.messages(), (QStringList{QStringLiteral("ElevenLabs auth error (401)."),
                                               QStringLiteral("ElevenLabs TTS completely failed.")}));
        QVERIFY(!log_.text().contains(QStringLiteral("sk_wrong_secret_key")));
    }

    void request_headers_and_body_data() {
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QByteArray>("expected_path");
        QTest::newRow("voice id") << QString::fromLatin1(CARTER_ID)
                                  << QByteArray("/v1/text-to-speech/Qv3hCarterMtnKing8Xz");
        QTest::newRow("empty voice") << QString() << QByteArray("/v1/text-to-speech/");
        QTest::newRow("slash in voice")
            << QStringLiteral("a/b c") << QByteArray("/v1/text-to-speech/a%2Fb%20c");
    }
    void request_headers_and_body() {
        QFETCH(QString, voice);
        QFETCH(QByteArray, expected_path);
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        tts.synthesize(QStringLiteral("Caf\u00e9 \"quoted\""), voice,
                       QString::fromLatin1(standin::DEMO_ELEVEN_KEY), path());
        const auto posts = server_.requests(Route::ElevenTts);
        QVERIFY(!posts.isEmpty());
        const auto& post = posts.first();
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.path, expected_path);
        QCOMPARE(post.header("Accept"), QByteArray("audio/mpeg"));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(post.header("xi-api-key"), QByteArray(standin::DEMO_ELEVEN_KEY));
        QCOMPARE(post.body, QByteArray("{\"text\":\"Caf\xc3\xa9 \\\"quoted\\\"\",\"voice_settings\":"
                                       "{\"stability\":0.75,\"similarity_boost\":0.75}}"));
    }

    void reply_is_streamed_in_pieces_into_the_file() {
        // A slow, chunked reply: the file grows while the reply still arrives.
        server_.script_replies(Route::ElevenTts, {script_chunk_delay(60)});
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        QVERIFY(tts.synthesize(QStringLiteral("A sentence long enough to give a few chunks of audio."),
                               QString::fromLatin1(CARTER_ID), QString::fromLatin1(standin::DEMO_ELEVEN_KEY),
                               path()));
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(3);
        QVERIFY(head.startsWith("ID3") || static_cast<unsigned char>(head[0]) == 0xff);
    }

    void no_connection_is_a_failure_for_each_attempt() {
        const ElevenLabsTts tts(QUrl(QStringLiteral("http://127.0.0.1:1")));
        QVERIFY(!tts.synthesize(QStringLiteral("x"), QString::fromLatin1(CARTER_ID), QStringLiteral("k"),
                                path()));
        const QStringList messages = log_.messages();
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.filter(QStringLiteral("ElevenLabs TTS failed: ")).size(), 3);
        QCOMPARE(messages.last(), QStringLiteral("ElevenLabs TTS completely failed."));
    }
};

QTEST_GUILESS_MAIN(TestElevenLabsTts)
#include "test_elevenlabs_tts.moc"
