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

#include <csignal>
#include <sys/resource.h>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;
using standin::ReplyScript;
using standin::Route;

namespace {
constexpr char CARTER_ID[] = "Qv3hCarterMtnKing8Xz";

// A reply whose connection is dropped after this many bytes of audio.
ReplyScript script_cut(qint64 bytes) {
    ReplyScript script;
    script.close_after_body_bytes = bytes;
    return script;
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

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

    // A failed synthesis leaves nothing behind: not the part of a cut reply, not an older file of
    // the same name. Only the reply of a successful attempt is in the file, whole.
    void failed_attempts_leave_no_file_data() {
        QTest::addColumn<QList<ReplyScript>>("replies");
        QTest::addColumn<bool>("stale_file"); // a file of that name is there before
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("posts"); // one per attempt, none sent twice
        const ReplyScript cut = script_cut(300);
        QTest::newRow("three replies cut after 300 bytes")
            << QList<ReplyScript>{cut, cut, cut} << false << false << 3 << 3;
        QTest::newRow("cut, then an auth error")
            << QList<ReplyScript>{cut, script_status(401)} << false << false << 1 << 2;
        QTest::newRow("cut twice, then rate limited")
            << QList<ReplyScript>{cut, cut, script_status(429)} << false << false << 2 << 3;
        QTest::newRow("an older file, then an auth error")
            << QList<ReplyScript>{script_status(403)} << true << false << 0 << 1;
        QTest::newRow("an older file, cut, then an auth error")
            << QList<ReplyScript>{script_cut(1500), script_status(401)} << true << false << 1 << 2;
        QTest::newRow("cut twice, then whole")
            << QList<ReplyScript>{script_cut(300), script_cut(2000)} << true << true << 2 << 3;
    }
    void failed_attempts_leave_no_file() {
        QFETCH(QList<ReplyScript>, replies);
        QFETCH(bool, stale_file);
        QFETCH(bool, succeeds);
        QFETCH(int, warnings);
        QFETCH(int, posts);
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        const QString text = QStringLiteral("Half a sentence is no sentence at all.");
        const QString key = QString::fromLatin1(standin::DEMO_ELEVEN_KEY);

        // The whole reply, for comparison: the stand-in renders the same text the same way.
        QByteArray whole;
        if (succeeds) {
            const QString whole_path = QDir(audio_.path()).filePath(QStringLiteral("whole.mp3"));
            QVERIFY(tts.synthesize(text, QString::fromLatin1(CARTER_ID), key, whole_path));
            whole = read_all(whole_path);
            QVERIFY(QFile::remove(whole_path));
            QVERIFY(whole.size() > 2000);
            log_.mark();
        }

        if (stale_file) {
            QFile older(path());
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write(QByteArray(4000, 'x'));
        }
        server_.clear_records();
        server_.script_replies(Route::ElevenTts, replies);
        QCOMPARE(tts.synthesize(text, QString::fromLatin1(CARTER_ID), key, path()), succeeds);
        QCOMPARE(server_.requests(Route::ElevenTts).size(), posts);

        const QStringList messages = log_.messages();
        QCOMPARE(messages.filter(QStringLiteral("ElevenLabs TTS failed: ")).size(), warnings);
        QCOMPARE(messages.contains(QStringLiteral("ElevenLabs TTS completely failed.")), !succeeds);
        const QStringList left = QDir(audio_.path()).entryList(QDir::Files | QDir::Hidden);
        if (succeeds) {
            QCOMPARE(left, QStringList{QStringLiteral("tts_1.mp3")});
            QVERIFY(read_all(path()) == whole);
        } else {
            QCOMPARE(left, QStringList());
        }
    }

    // The file system refuses the end of the file (disk full, size limit), which only shows when
    // the last buffered bytes are written as the file is closed: a failure, and no file is left.
    void a_file_that_cannot_be_written_whole_is_a_failure() {
        const ElevenLabsTts tts(server_.elevenlabs_api_base());
        const QString text = QStringLiteral("The last few bytes of this reply find the disk full.");
        const QString key = QString::fromLatin1(standin::DEMO_ELEVEN_KEY);
        QVERIFY(tts.synthesize(text, QString::fromLatin1(CARTER_ID), key, path()));
        const qint64 whole = QFileInfo(path()).size();
        QVERIFY(QFile::remove(path()));
        const qint64 log_size = QFileInfo(QDir(log_.log_dir()).filePath(QStringLiteral("vantri.log"))).size();
        // Past this size every write fails (EFBIG), for root too; the log must still fit below it.
        const qint64 limit = whole - 100;
        QVERIFY2(log_size + 2000 < limit,
                 qPrintable(QStringLiteral("log %1, audio %2").arg(log_size).arg(whole)));
        log_.mark();

        struct rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        struct rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(limit);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        const bool ok = tts.synthesize(text, QString::fromLatin1(CARTER_ID), key, path());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        QVERIFY(!ok);
        const QStringList messages = log_.messages();
        QCOMPARE(messages.filter(QStringLiteral("ElevenLabs TTS failed: cannot write ")).size(), 3);
        QCOMPARE(messages.last(), QStringLiteral("ElevenLabs TTS completely failed."));
        QCOMPARE(QDir(audio_.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void no_connection_is_a_failure_for_each_attempt() {
        const ElevenLabsTts tts(QUrl(QStringLiteral("http://127.0.0.1:1")));
        QVERIFY(!tts.synthesize(QStringLiteral("x"), QString::fromLatin1(CARTER_ID), QStringLiteral("k"),
                                path()));
        const QStringList messages = log_.messages();
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.filter(QStringLiteral("ElevenLabs TTS failed: ")).size(), 3);
        QCOMPARE(messages.last(), QStringLiteral("ElevenLabs TTS completely failed."));
        QVERIFY(!QFileInfo::exists(path()));
    }
};

QTEST_GUILESS_MAIN(TestElevenLabsTts)
#include "test_elevenlabs_tts.moc"
