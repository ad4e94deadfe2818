#include "app/log.h"
#include "log_capture.h"
#include "speech_out/tts_worker.h"
#include "standin_scripts.h"
#include "tools/standin/standin_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <dlfcn.h>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;
using standin::Route;

namespace {

// Every setenv of the process passes here (this definition comes before the C library's), so the
// suite sees how often the speech variables are written; the C library still does the writing.
std::atomic<int> speech_env_writes{0};

} // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
    using Setenv = int (*)(const char*, const char*, int);
    static const auto real = reinterpret_cast<Setenv>(dlsym(RTLD_NEXT, "setenv"));
    if (name && (std::strcmp(name, "SPEECH_KEY") == 0 || std::strcmp(name, "SPEECH_REGION") == 0))
        ++speech_env_writes;
    return real(name, value, overwrite);
}

namespace {

SpeechRequest edge_request(const QString& text) {
    return SpeechRequest{text, QStringLiteral("en-US-BrianMultilingualNeural"), QStringLiteral("+0%"),
                         QStringLiteral("Azure")};
}

bool is_mp3(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(3);
    return file.size() > 1000 && (head.startsWith("ID3") ||
                                  (static_cast<unsigned char>(head[0]) == 0xff && (head[1] & 0xe0) == 0xe0));
}

} // namespace

class TestTtsWorker : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    test::LogCapture log_;
    QTemporaryDir audio_;
    RequestQueue queue_;
    AudioFileRegistry files_;
    test::PathCollector announced_;
    QString eleven_voice_id_;

    QString tmpl() const { return QDir(audio_.path()).filePath(QStringLiteral("tts_{n}.mp3")); }
    QString file(int n) const { return QDir(audio_.path()).filePath(QStringLiteral("tts_%1.mp3").arg(n)); }

    std::unique_ptr<TTSWorker>
    make_worker(const QString& eleven_key = QString::fromLatin1(standin::DEMO_ELEVEN_KEY),
                const QString& azure_key = QStringLiteral("azure-key"),
                const QString& region = QStringLiteral("westeurope")) {
        auto worker = std::make_unique<TTSWorker>(queue_, tmpl(), eleven_key, azure_key, region, files_);
        connect(
            worker.get(), &TTSWorker::file_ready, worker.get(),
            [this](const QString& path) { announced_.add(path); }, Qt::DirectConnection);
        return worker;
    }

    static void finish(TTSWorker& worker) {
        worker.stop();
        QVERIFY(worker.wait(20000));
    }

    SpeechRequest carter_request(const QString& text,
                                 const QString& svc = QStringLiteral("ElevenLabs")) const {
        return SpeechRequest{text, eleven_voice_id_, QStringLiteral("+0%"), svc};
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        // Carter's voice in the stand-in's ElevenLabs catalogue.
        eleven_voice_id_ = QStringLiteral("Qv3hCarterMtnKing8Xz");
    }

    void init() {
        server_.clear_faults();
        server_.clear_records();
        log_.mark();
        QDir(audio_.path()).removeRecursively();
        QDir().mkpath(audio_.path());
        // Nothing plays the announced files here: their names are free again for the next case.
        for (const QString& path : announced_.paths())
            files_.release(path);
        announced_.clear();
        while (queue_.take(std::chrono::milliseconds(0))) {
        }
    }

    void numbers_files_and_a_failed_request_uses_up_its_number() {
        auto worker = make_worker();
        worker->start();
        server_.script_edge_turns({standin::EdgeTurnFault::None, standin::EdgeTurnFault::NoAudio});
        queue_.put(edge_request(QStringLiteral("first")));
        queue_.put(edge_request(QStringLiteral("second")));
        queue_.put(edge_request(QStringLiteral("third")));
        QVERIFY(announced_.wait_for(2, 30000));
        finish(*worker);
        QCOMPARE(announced_.paths(), (QStringList{file(1), file(3)}));
        QVERIFY(is_mp3(file(1)));
        QVERIFY(is_mp3(file(3)));
        QVERIFY(!files_.in_use(file(2))); // a failed request's name is free again
        QVERIFY(log_.messages().filter(QStringLiteral("Azure TTS error: ")).size() == 1);
    }

    void edge_failures_are_logged_and_nothing_is_announced_data() {
        QTest::addColumn<int>("fault");
        QTest::newRow("no audio") << int(standin::EdgeTurnFault::NoAudio);
        QTest::newRow("closed before turn.end") << int(standin::EdgeTurnFault::CloseBeforeTurnEnd);
        QTest::newRow("malformed frame") << int(standin::EdgeTurnFault::HeaderLengthTooBig);
    }
    void edge_failures_are_logged_and_nothing_is_announced() {
        QFETCH(int, fault);
        server_.script_edge_turns({standin::EdgeTurnFault(fault)});
        auto worker = make_worker();
        worker->start();
        queue_.put(edge_request(QStringLiteral("this one fails")));
        queue_.put(edge_request(QStringLiteral("this one works")));
        QVERIFY(announced_.wait_for(1, 30000));
        finish(*worker);
        QCOMPARE(announced_.paths(), QStringList{file(2)});
        QVERIFY(!QFileInfo::exists(file(1)));
        const QStringList errors = log_.messages().filter(QStringLiteral("Azure TTS error: "));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].startsWith(QStringLiteral("Azure TTS error: ")));
    }

    void edge_path_sets_the_speech_environment_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("expected_region");
        QTest::newRow("key and region")
            << QStringLiteral("k1") << QStringLiteral("westeurope") << QStringLiteral("westeurope");
        QTest::newRow("no key, empty region") << QString() << QString() << QStringLiteral("eastus");
    }
    void edge_path_sets_the_speech_environment() {
        QFETCH(QString, key);
        QFETCH(QString, region);
        QFETCH(QString, expected_region);
        qputenv("SPEECH_KEY", "stale");
        qputenv("SPEECH_REGION", "stale");
        auto worker = make_worker(QString(), key, region);
        worker->start();
        queue_.put(edge_request(QStringLiteral("hello")));
        QVERIFY(announced_.wait_for(1, 30000));
        finish(*worker);
        QCOMPARE(qEnvironmentVariable("SPEECH_KEY"), key);
        QCOMPARE(qEnvironmentVariable("SPEECH_REGION"), expected_region);
    }

    void elevenlabs_failure_leaves_no_file_and_frees_its_number() {
        standin::ReplyScript cut;
        cut.close_after_body_bytes = 300;
        server_.script_replies(Route::ElevenTts, {cut, cut, cut});
        auto worker = make_worker();
        worker->start();
        queue_.put(carter_request(QStringLiteral("this one is cut short")));
        queue_.put(carter_request(QStringLiteral("this one comes whole")));
        QVERIFY(announced_.wait_for(1, 60000));
        finish(*worker);
        QCOMPARE(announced_.paths(), QStringList{file(2)});
        QVERIFY(is_mp3(file(2)));
        // Only the announced file is in the folder.
        QCOMPARE(QDir(audio_.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("tts_2.mp3")});
        QVERIFY(!files_.in_use(file(1)));
        QCOMPARE(log_.messages().filter(QStringLiteral("ElevenLabs TTS failed: ")).size(), 3);
        QCOMPARE(log_.messages().filter(QStringLiteral("ElevenLabs TTS completely failed.")).size(), 1);
        // Three attempts for the first request, one for the second: no POST went out twice.
        const auto posts = server_.requests(Route::ElevenTts);
        QCOMPARE(posts.size(), 4);
        for (int i = 0; i < 3; ++i)
            QVERIFY(posts[i].body.contains("this one is cut short"));
        QVERIFY(posts[3].body.contains("this one comes whole"));
    }

    // Other threads read the environment while the worker runs, and setenv racing getenv can crash
    // the process: the variables are written again only when their value changes.
    void speech_environment_is_written_only_when_it_changes() {
        qunsetenv("SPEECH_KEY");
        qunsetenv("SPEECH_REGION");
        speech_env_writes = 0;
        {
            auto worker = make_worker(QString(), QStringLiteral("key-one"), QStringLiteral("westeurope"));
            worker->start();
            for (int i = 1; i <= 3; ++i)
                queue_.put(edge_request(QStringLiteral("sentence %1").arg(i)));
            QVERIFY(announced_.wait_for(3, 60000));
            finish(*worker);
        }
        QCOMPARE(qEnvironmentVariable("SPEECH_KEY"), QStringLiteral("key-one"));
        QCOMPARE(qEnvironmentVariable("SPEECH_REGION"), QStringLiteral("westeurope"));
        QCOMPARE(speech_env_writes.load(), 2); // once each, at the first request

        // A new worker with a new key and the same region: only the key is written, once.
        speech_env_writes = 0;
        {
            auto worker = make_worker(QString(), QStringLiteral("key-two"), QStringLiteral("westeurope"));
            worker->start();
            queue_.put(edge_request(QStringLiteral("fourth")));
            queue_.put(edge_request(QStringLiteral("fifth")));
            QVERIFY(announced_.wait_for(5, 60000));
            finish(*worker);
        }
        QCOMPARE(qEnvironmentVariable("SPEECH_KEY"), QStringLiteral("key-two"));
        QCOMPARE(speech_env_writes.load(), 1);

        // An empty region means "eastus"; an unchanged empty key is not written again.
        qputenv("SPEECH_KEY", QByteArray());
        speech_env_writes = 0;
        {
            auto worker = make_worker(QString(), QString(), QString());
            worker->start();
            queue_.put(edge_request(QStringLiteral("sixth")));
            queue_.put(edge_request(QStringLiteral("seventh")));
            QVERIFY(announced_.wait_for(7, 60000));
            finish(*worker);
        }
        QCOMPARE(qEnvironmentVariable("SPEECH_REGION"), QStringLiteral("eastus"));
        QVERIFY(qEnvironmentVariableIsSet("SPEECH_KEY"));
        QCOMPARE(speech_env_writes.load(), 1);
    }

    void service_name_decides_the_path_case_sensitively() {
        auto worker = make_worker();
        worker->start();
        queue_.put(carter_request(QStringLiteral("lower case azure"), QStringLiteral("azure")));
        QVERIFY(announced_.wait_for(1, 30000));
        finish(*worker);
        QCOMPARE(server_.requests(Route::ElevenTts).size(), 1);
        QCOMPARE(server_.requests(Route::EdgeSynthesis).size(), 0);
        QVERIFY(is_mp3(file(1)));
    }

    void stale_stop_marker_is_discarded() {
        queue_.put(SpeechRequest::stop_marker());
        queue_.put(edge_request(QStringLiteral("after the marker")));
        auto worker = make_worker();
        worker->start();
        QVERIFY(announced_.wait_for(1, 30000));
        QVERIFY(worker->isRunning());
        finish(*worker);
    }

    void stopping_an_idle_worker_ends_it_at_once() {
        auto worker = make_worker();
        worker->start();
        QTest::qWait(100);
        QElapsedTimer clock;
        clock.start();
        worker->stop();
        QVERIFY(worker->wait(5000));
        QVERIFY(clock.elapsed() < 1500);
        QCOMPARE(queue_.size(), std::size_t(0)); // its own marker was taken
    }

    void busy_worker_finishes_its_request_and_the_next_one_serves_the_rest() {
        // The first request takes a while; two more wait behind it.
        server_.script_replies(Route::ElevenTts, {script_delay(1500)});
        auto old_worker = make_worker(QString::fromLatin1(standin::DEMO_ELEVEN_KEY));
        old_worker->start();
        queue_.put(carter_request(QStringLiteral("in hand")));
        QVERIFY(server_.wait_for_requests(1, 10000, Route::ElevenTts));
        queue_.put(carter_request(QStringLiteral("waiting one")));
        queue_.put(carter_request(QStringLiteral("waiting two")));
        old_worker->stop();
        QVERIFY(old_worker->wait(20000));
        QCOMPARE(announced_.paths(), QStringList{file(1)});
        QCOMPARE(queue_.size(), std::size_t(3)); // two requests and the old marker

        // The replacement has other keys: the stand-in refuses them, so the waiting requests are
        // seen to be served with the new worker's key.
        server_.update_settings([](standin::Settings& s) { s.eleven_key = "second-key"; });
        auto new_worker = make_worker(QStringLiteral("second-key"));
        new_worker->start();
        QVERIFY(announced_.wait_for(3, 30000));
        queue_.put(carter_request(QStringLiteral("later")));
        QVERIFY(announced_.wait_for(4, 30000));
        QVERIFY(new_worker->isRunning());
        finish(*new_worker);
        server_.update_settings([](standin::Settings& s) { s.eleven_key = standin::DEMO_ELEVEN_KEY; });

        const auto posts = server_.requests(Route::ElevenTts);
        QCOMPARE(posts.size(), 4);
        QCOMPARE(posts[1].header("xi-api-key"), QByteArray("second-key"));
        QVERIFY(posts[1].body.contains("waiting one"));
        QVERIFY(posts[2].body.contains("waiting two"));
        QVERIFY(posts[3].body.contains("later"));
        // The old file is still in use, so the new worker passed over its name.
        QCOMPARE(announced_.paths(), (QStringList{file(1), file(2), file(3), file(4)}));
    }

    void two_replacements_in_a_row_while_busy() {
        server_.script_replies(Route::ElevenTts, {script_delay(800), script_delay(800)});
        auto first = make_worker();
        first->start();
        queue_.put(carter_request(QStringLiteral("one")));
        QVERIFY(server_.wait_for_requests(1, 10000, Route::ElevenTts));
        queue_.put(carter_request(QStringLiteral("two")));
        first->stop();
        QVERIFY(first->wait(20000));
        auto second = make_worker();
        second->start();
        QVERIFY(server_.wait_for_requests(2, 10000, Route::ElevenTts));
        queue_.put(carter_request(QStringLiteral("three")));
        second->stop();
        QVERIFY(second->wait(20000));
        auto third = make_worker();
        third->start();
        QVERIFY(announced_.wait_for(3, 30000));
        queue_.put(carter_request(QStringLiteral("four")));
        QVERIFY(announced_.wait_for(4, 30000));
        QVERIFY(third->isRunning());
        finish(*third);
        QCOMPARE(server_.requests(Route::ElevenTts).size(), 4);
    }

    void names_in_use_are_passed_over() {
        QVERIFY(files_.claim(file(1)));
        QVERIFY(files_.claim(file(2)));
        QFile old(file(1));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("still playing");
        old.close();
        auto worker = make_worker();
        worker->start();
        queue_.put(edge_request(QStringLiteral("new sentence")));
        QVERIFY(announced_.wait_for(1, 30000));
        finish(*worker);
        QCOMPARE(announced_.paths(), QStringList{file(3)});
        QFile check(file(1));
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("still playing"));
        files_.release(file(1));
        files_.release(file(2));
    }

    void a_failure_outside_the_paths_does_not_end_the_worker() {
        // A template whose directory cannot exist: the write fails, the worker goes on.
        QFile blocker(QDir(audio_.path()).filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto worker = std::make_unique<TTSWorker>(
            queue_, QDir(audio_.path()).filePath(QStringLiteral("blocker/tts_{n}.mp3")),
            QString::fromLatin1(standin::DEMO_ELEVEN_KEY), QString(), QString(), files_);
        connect(
            worker.get(), &TTSWorker::file_ready, worker.get(),
            [this](const QString& path) { announced_.add(path); }, Qt::DirectConnection);
        worker->start();
        queue_.put(carter_request(QStringLiteral("cannot be written")));
        QTRY_VERIFY_WITH_TIMEOUT(
            log_.messages().contains(QStringLiteral("ElevenLabs TTS completely failed.")), 20000);
        QVERIFY(worker->isRunning());
        finish(*worker);
        QVERIFY(announced_.paths().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTtsWorker)
#include "test_tts_worker.moc"
