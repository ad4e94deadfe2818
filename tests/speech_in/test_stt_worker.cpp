// The recognition worker: what its construction logs and decides, and the phrases it hands on,
// against the in-process stand-in with speech at the test sound server's microphone.

#include "log_capture.h"
#include "mic_feed.h"
#include "scoped_env.h"

#include "platform/speech/speech_recognizer.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_in/speech_sdk.h"
#include "tools/standin/standin_server.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using namespace vantri;
using namespace vantri::test;
using speech_in::AzureSTTWorker;

namespace {

constexpr char KEY[] = "standin-azure-key-7c1f04b2d9e3";
constexpr int PHRASE_TIMEOUT_MS = 20000;

const QString SDK_LINE = QStringLiteral(
    "ERROR Azure STT disabled: the speech recognition package cannot be loaded in this build.");
const QString DEFAULT_MIC = QStringLiteral("INFO Azure STT: using default microphone");

} // namespace

class TestSttWorker : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    std::unique_ptr<ScopedEnv> endpoint_;
    LogCapture log_;
    MicFeed mic_;

    bool wait_for_line(const QString& line, int timeout_ms) {
        return QTest::qWaitFor([&] { return log_.leveled().contains(line); }, timeout_ms);
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        endpoint_ =
            std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
    }
    void init() {
        speech_in::settle_speech_sdk(true);
        server_.state().reset();
        log_.mark();
    }

    void construction_data() {
        QTest::addColumn<bool>("sdk");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QStringList>("device"); // empty: absent
        QTest::addColumn<bool>("endpoint");      // VANTRI_SPEECH_ENDPOINT set
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("lines");
        const QString key = QLatin1String(KEY);
        QTest::newRow("no SDK") << false << key << "eastus" << QStringList() << true << false
                                << QStringList{SDK_LINE};
        QTest::newRow("no SDK and no key: only the SDK line")
            << false << ""
            << "eastus" << QStringList() << true << false << QStringList{SDK_LINE};
        QTest::newRow("no key") << true << ""
                                << "eastus" << QStringList() << true << false
                                << QStringList{
                                       QStringLiteral("ERROR Azure STT disabled: missing Azure key.")};
        QTest::newRow("no device: the default microphone")
            << true << key << "eastus" << QStringList() << true << true << QStringList{DEFAULT_MIC};
        QTest::newRow("a blank name is no name")
            << true << key << "eastus" << QStringList{QStringLiteral("   ")} << true << true
            << QStringList{DEFAULT_MIC};
        QTest::newRow("a device by its description")
            << true << key << "eastus" << QStringList{QStringLiteral("Vantri Test Microphone")} << true
            << true
            << QStringList{
                   QStringLiteral("INFO Azure STT: trying requested input device: Vantri Test Microphone")};
        QTest::newRow("a name with Output in it is ignored")
            << true << key << "eastus" << QStringList{QStringLiteral("  Speakers OutPut \t")} << true << true
            << QStringList{QStringLiteral(
                               "WARNING Requested device looks like an OUTPUT ('Speakers OutPut'); ignoring "
                               "and using default mic."),
                           DEFAULT_MIC};
        QTest::newRow("a missing device falls back to the default")
            << true << key << "eastus" << QStringList{QStringLiteral(" No Such Mic ")} << true << true
            << QStringList{
                   QStringLiteral("INFO Azure STT: trying requested input device: No Such Mic"),
                   QStringLiteral("WARNING Requested device 'No Such Mic' failed to open "
                                  "(SpeechClientError('No audio input is named \"No Such Mic\".')); falling "
                                  "back to default mic."),
                   DEFAULT_MIC};
        QTest::newRow("a region that is no host name")
            << true << key << "east us" << QStringList() << false << false
            << QStringList{
                   QStringLiteral("ERROR Azure STT init failed: SpeechClientError('The region \"east us\" "
                                  "cannot be part of a host name.')")};
        QTest::newRow("an endpoint that is no WebSocket address")
            << true << key << "eastus" << QStringList() << true << false
            << QStringList{
                   QStringLiteral("ERROR Azure STT init failed: SpeechClientError('VANTRI_SPEECH_ENDPOINT is "
                                  "not a ws:// or wss:// address.')")};
    }
    void construction() {
        QFETCH(bool, sdk);
        QFETCH(QString, key);
        QFETCH(QString, region);
        QFETCH(QStringList, device);
        QFETCH(bool, endpoint);
        QFETCH(bool, enabled);
        QFETCH(QStringList, lines);
        speech_in::settle_speech_sdk(sdk);
        std::unique_ptr<ScopedEnv> env;
        if (!endpoint)
            env = std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", QByteArray());
        else if (QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("no WebSocket")))
            env = std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", "http://127.0.0.1:1/x");
        AzureSTTWorker worker(key, region,
                              device.isEmpty() ? std::nullopt : std::optional<QString>(device.first()));
        QCOMPARE(worker._enabled, enabled);
        QCOMPARE(bool(worker.recognizer), enabled);
        QCOMPARE(log_.leveled(), lines);
        if (enabled && !device.isEmpty() && device.first() == QLatin1String("Vantri Test Microphone"))
            QCOMPARE(worker.recognizer->audio_config().device().description(),
                     QStringLiteral("Vantri Test Microphone"));
    }

    void the_region_data() {
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("host");
        QTest::newRow("empty: eastus") << ""
                                       << "eastus.stt.speech.microsoft.com";
        QTest::newRow("any other: unchanged") << "westeurope"
                                              << "westeurope.stt.speech.microsoft.com";
        QTest::newRow("China") << "chinaeast2"
                               << "chinaeast2.stt.speech.azure.cn";
        QTest::newRow("US government") << "usgovvirginia"
                                       << "usgovvirginia.stt.speech.azure.us";
    }
    void the_region() {
        QFETCH(QString, region);
        QFETCH(QString, host);
        ScopedEnv real("VANTRI_SPEECH_ENDPOINT", QByteArray());
        AzureSTTWorker worker(QLatin1String(KEY), region, std::nullopt);
        QVERIFY(worker._enabled);
        const speech::SpeechConfig& config = worker.recognizer->speech_config();
        QCOMPARE(config.region, region.isEmpty() ? QStringLiteral("eastus") : region);
        QCOMPARE(config.endpoint.toString(),
                 QStringLiteral("wss://%1/speech/recognition/conversation/cognitiveservices/v1").arg(host));
    }

    // Phrases reach the signal trimmed, blank ones never; each is emitted before its line is logged.
    void recognized_phrases_are_trimmed_and_blank_ones_dropped() {
        server_.speech().script_phrases({{"Success", QStringLiteral("  Padded phrase.  ")},
                                         {"Success", QStringLiteral(" \t ")},
                                         {"NoMatch", std::nullopt},
                                         {"Success", QStringLiteral("Plain.")}});
        AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
        QVERIFY(worker._enabled);
        QStringList emitted;
        QStringList logged_before_emission;
        std::mutex mutex;
        connect(
            &worker, &AzureSTTWorker::transcribed, this,
            [&](const QString& text) {
                std::lock_guard lock(mutex);
                emitted << text;
                logged_before_emission
                    << log_.messages().filter(QStringLiteral("Azure STT recognized: ") + text);
            },
            Qt::DirectConnection);
        worker.start();
        QVERIFY(wait_for_line(QStringLiteral("INFO Azure STT: session started"), 10000));
        QVERIFY(wait_for_audio());
        QCOMPARE(threads_named(QStringLiteral("vantri-stt")), 1);
        QCOMPARE(threads_named(QStringLiteral("vantri-speech")), 1);
        for (const char* text :
             {"The first thing I say.", "A second thing.", "Third.", "And the last one."}) {
            QString error;
            QVERIFY2(mic_.say(QLatin1String(text), &error), qPrintable(error));
            QTest::qWait(800);
        }
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         std::lock_guard lock(mutex);
                         return emitted.size() >= 2;
                     },
                     PHRASE_TIMEOUT_MS),
                 qPrintable(log_.text()));
        QTest::qWait(300);
        worker.stop();
        QVERIFY(worker.wait_for_recognition_over(10000));
        QCOMPARE(emitted, (QStringList{QStringLiteral("Padded phrase."), QStringLiteral("Plain.")}));
        QVERIFY(logged_before_emission.isEmpty());
        const QStringList lines = log_.leveled();
        QCOMPARE(lines.filter(QStringLiteral("recognized")),
                 (QStringList{QStringLiteral("INFO Azure STT recognized: Padded phrase."),
                              QStringLiteral("INFO Azure STT recognized: Plain.")}));
        QCOMPARE(lines.last(), QStringLiteral("INFO Azure STT: session stopped"));
        QVERIFY(!log_.text().contains(QLatin1String(KEY)));
    }

    void a_cancellation_is_logged_and_changes_nothing_else() {
        AzureSTTWorker worker(QStringLiteral("not-the-key-0123456789"), QStringLiteral("eastus"),
                              std::nullopt);
        QVERIFY(worker._enabled);
        worker.start();
        QVERIFY(wait_for_line(
            QStringLiteral(
                "ERROR Azure STT canceled: reason=CancellationReason.Error details='The speech service "
                "refused the connection (HTTP 401): authentication failed; check the Azure key and region.'"),
            10000));
        QVERIFY(worker.isRunning());
        QVERIFY(worker._enabled);
        QVERIFY(!log_.text().contains(QStringLiteral("not-the-key")));
        worker.stop();
        QVERIFY(!worker.isRunning());
    }

    void a_cancellation_without_reason_or_details() {
        AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
        worker._on_canceled(speech::CancellationEventArgs{});
        speech::CancellationEventArgs padded;
        padded.reason = speech::CancellationReason::EndOfStream;
        padded.error_details = QStringLiteral("  it's over \n");
        worker._on_canceled(padded);
        QCOMPARE(
            log_.leveled().mid(1),
            (QStringList{QStringLiteral("ERROR Azure STT canceled: reason=None details=None"),
                         QStringLiteral("ERROR Azure STT canceled: reason=CancellationReason.EndOfStream "
                                        "details='it\\'s over'")}));
    }

    void run_on_a_disabled_worker_ends_at_once() {
        AzureSTTWorker worker(QString(), QStringLiteral("eastus"), std::nullopt);
        QVERIFY(!worker._enabled);
        log_.mark();
        worker.start();
        QVERIFY(worker.wait(5000));
        QCOMPARE(log_.leveled(), QStringList{QStringLiteral("ERROR Azure STT run skipped: not enabled.")});
        worker.stop(); // nothing to ask, nothing to wait for
        QCOMPARE(log_.leveled().size(), 1);
    }

    void stop_of_a_worker_never_started_returns_at_once() {
        AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
        QVERIFY(worker._enabled);
        log_.mark();
        QElapsedTimer clock;
        clock.start();
        worker.stop();
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(worker.recognition_over());
        QVERIFY(log_.leveled().isEmpty());
    }

    // However early the stop comes, nothing is left listening once it has returned.
    void stop_right_after_start_leaves_nothing_running() {
        for (int round = 0; round < 5; ++round) {
            AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
            QVERIFY(worker._enabled);
            worker.start();
            if (round % 2)
                QThread::msleep(round * 20);
            worker.stop();
            QVERIFY(!worker.isRunning());
            QVERIFY(worker.wait_for_recognition_over(10000));
            QCOMPARE(microphone_streams(QCoreApplication::applicationPid()), 0);
            QCOMPARE(threads_named(QStringLiteral("vantri-stt")), 0);
            QCOMPARE(threads_named(QStringLiteral("vantri-speech")), 0);
        }
    }

private:
    bool wait_for_audio() {
        return server_.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                for (const standin::SpeechFrame& f : frames)
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Binary &&
                        f.content_type.isEmpty() && !f.body.isEmpty())
                        return true;
                return false;
            },
            15000);
    }
};

QTEST_GUILESS_MAIN(TestSttWorker)
#include "test_stt_worker.moc"
