#include "mic_feed.h"
#include "scoped_env.h"
#include "speech_test_support.h"

#include "platform/speech/speech_constants.h"
#include "platform/speech/speech_recognizer.h"
#include "tools/standin/standin_server.h"

#include <QCoreApplication>
#include <QTest>

using namespace vantri;
using namespace vantri::test;
using standin::SpeechFrame;

namespace {

constexpr int AUDIO_START_TIMEOUT_MS = 15000;
constexpr int PHRASE_TIMEOUT_MS = 15000;

} // namespace

class TestSpeechClient : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    std::unique_ptr<ScopedEnv> endpoint_;
    MicFeed mic_;

    std::unique_ptr<speech::SpeechRecognizer> recognizer(EventLog& log, const QString& key = QString::fromLatin1(standin::DEMO_AZURE_KEY)) {
        auto r = std::make_unique<speech::SpeechRecognizer>(speech::SpeechConfig::from_subscription(key, QStringLiteral("eastus")),
                                                            speech::AudioConfig::from_default_microphone());
        log.attach(*r);
        return r;
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        endpoint_ = std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
    }

    void init() {
        server_.state().reset();
    }

    void phrases_of_each_stretch_of_speech_in_order() {
        server_.speech().script_phrases({{"Success", QStringLiteral("First phrase.")},
                                         {"Success", QStringLiteral("Second phrase.")}});
        EventLog log;
        auto r = recognizer(log);
        r->start_continuous_recognition_async();
        QVERIFY(log.wait_for_kind(QStringLiteral("session_started"), 10000));
        QVERIFY(wait_for_audio(server_.speech(), 3200, AUDIO_START_TIMEOUT_MS));
        QString error;
        QVERIFY2(mic_.say(QStringLiteral("Hello there, this is the first sentence."), &error), qPrintable(error));
        QTest::qWait(1000);
        QVERIFY2(mic_.say(QStringLiteral("And here comes the second one."), &error), qPrintable(error));
        QVERIFY2(log.wait_for([&] { return log.texts().size() >= 2; }, PHRASE_TIMEOUT_MS), qPrintable(log.describe()));
        QCOMPARE(log.texts(), (QStringList{QStringLiteral("First phrase."), QStringLiteral("Second phrase.")}));
        r->stop_continuous_recognition_async();
        QVERIFY(r->wait_until_idle(10000));
        QCOMPARE(log.kinds().last(), QStringLiteral("session_stopped"));
    }
};

QTEST_GUILESS_MAIN(TestSpeechClient)
#include "tst_speech_client.moc"
