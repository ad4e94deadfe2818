// A sentence is heard, or an ERROR line says why not, whatever the sound server does: the player
// against a sound server of this suite's own, which is frozen and has its devices pulled out
// while sentences play. The GUI thread goes on handling events all the while.

#include "app/log.h"
#include "log_capture.h"
#include "pulse_server.h"
#include "sink_devices.h"
#include "sink_recorder.h"
#include "sound_analysis.h"
#include "speech_out/audio_file_registry.h"
#include "speech_out/audio_output.h"
#include "speech_out/audio_player.h"
#include "speech_out/playback_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;

namespace {

constexpr int TONE_MS = 3000;
constexpr int SHORT_MS = 600;
constexpr int BRIDGE_MS = 200;
constexpr int LENGTH_SLACK_MS = 150;
constexpr int PLAY_TIMEOUT_MS = 30000;

PulseServer* server = nullptr; // started before the application, for the whole run

// A 500 Hz tone between 250 ms of silence on either side, at Edge's rate.
bool make_tone(const QString& path, int ms, QString* error) {
    return write_tone_mp3(path, Tone{.ms = ms, .frequency = 500, .pad_ms = 250, .rate = 24000}, error);
}

} // namespace

class TestPlayerFaults : public QObject {
    Q_OBJECT
private:
    LogCapture log_;
    SinkRecorder speakers_{QString::fromLatin1(PRIVATE_SPEAKERS_SINK), server->address()};
    QTemporaryDir sources_;
    QTemporaryDir audio_;
    QString tone_, short_tone_;
    int next_number_ = 1;
    std::unique_ptr<QObject> owner_;
    AudioPlayer* player_ = nullptr;
    AudioOutput* output_ = nullptr;
    AudioFileRegistry files_;
    PlaybackQueue* queue_ = nullptr;

    QString announceable(const QString& source) {
        const QString path = QDir(audio_.path()).filePath(QStringLiteral("tts_%1.mp3").arg(next_number_++));
        QFile::copy(source, path);
        files_.claim(path);
        return path;
    }

    QStringList error_lines() const {
        QStringList lines;
        for (const QString& line : log_.text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            if (line.contains(QStringLiteral(" ERROR ")))
                lines << line;
        return lines;
    }

    static void settle(const SinkRecorder& recorder) {
        const qint64 until = recorder.recorded_ms() + 500;
        QTRY_VERIFY_WITH_TIMEOUT(recorder.recorded_ms() >= until, 5000);
    }

    // Whether an ERROR line names the file, saying why it is not heard.
    bool accounted_for(const QString& path) const {
        const QString named = QStringLiteral(" ERROR Cannot play audio file %1: ").arg(fmt::quoted(path));
        return log_.text().contains(named);
    }

private slots:
    void initTestCase() {
        QString error;
        tone_ = QDir(sources_.path()).filePath(QStringLiteral("tone.mp3"));
        short_tone_ = QDir(sources_.path()).filePath(QStringLiteral("short.mp3"));
        QVERIFY2(make_tone(tone_, TONE_MS, &error), qPrintable(error));
        QVERIFY2(make_tone(short_tone_, SHORT_MS, &error), qPrintable(error));
        QCOMPARE(QMediaDevices::defaultAudioOutput().description(),
                 QString::fromLatin1(PRIVATE_SPEAKERS_DESCRIPTION));
        QVERIFY2(speakers_.start(), qPrintable(speakers_.error_text()));
    }

    void init() {
        owner_ = std::make_unique<QObject>();
        player_ = new AudioPlayer(owner_.get());
        output_ = new AudioOutput(owner_.get());
        player_->set_audio_output(output_);
        queue_ = new PlaybackQueue(*player_, files_, owner_.get());
        connect(player_, &AudioPlayer::mediaStatusChanged, queue_, &PlaybackQueue::_on_media_status);
        log_.mark();
        speakers_.mark();
    }

    void cleanup() {
        server->thaw();
        owner_.reset();
    }

    void device_pulled_out_while_a_sentence_plays() {
        // The sound server moves the stream to its default device: the sentence goes on there.
        const int module = server->load_sink(QStringLiteral("private_pulled"), QStringLiteral("Pulled"));
        QVERIFY(module >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(!output_device("Pulled").isNull(), 10000);
        SinkRecorder pulled(QStringLiteral("private_pulled"), server->address());
        QVERIFY2(pulled.start(), qPrintable(pulled.error_text()));
        QVERIFY(queue_->set_output_device(output_device("Pulled")));

        queue_->play_file(announceable(tone_));
        queue_->play_file(announceable(short_tone_));
        QTRY_VERIFY2_WITH_TIMEOUT(pulled.sound_ms() > 500, qPrintable(pulled.describe()), PLAY_TIMEOUT_MS);
        // Its recording would be moved to another device too.
        pulled.stop();
        QVERIFY(server->unload_module(module));
        QTRY_VERIFY2_WITH_TIMEOUT(!queue_->is_playing(), qPrintable(log_.text()), PLAY_TIMEOUT_MS);
        settle(speakers_);
        // What the pulled device played and the rest, heard on the default, make up both files.
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(
            heard.size() == 2 &&
                qAbs(pulled.sound_ms() + heard[0].length_ms() - TONE_MS) <= LENGTH_SLACK_MS &&
                qAbs(heard[1].length_ms() - SHORT_MS) <= LENGTH_SLACK_MS,
            qPrintable(pulled.describe(BRIDGE_MS) + QStringLiteral("; ") + speakers_.describe(BRIDGE_MS)));
        QVERIFY2(error_lines().isEmpty(), qPrintable(log_.text()));
    }

    void stream_ended_by_the_sound_server() {
        // The server drops the stream (as a mixer's "kill" does): the sentence playing cannot be
        // heard, and an ERROR line says so; the next one is heard on a stream opened anew.
        const QString first = announceable(tone_);
        const QString second = announceable(short_tone_);
        queue_->play_file(first);
        queue_->play_file(second);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 500, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        const QList<int> streams = server->sink_inputs();
        QCOMPARE(streams.size(), 1);
        QVERIFY(server->kill_sink_input(streams[0]));
        const qint64 killed_at = speakers_.recorded_ms();

        QTRY_VERIFY2_WITH_TIMEOUT(!queue_->is_playing(), qPrintable(log_.text()), PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QStringList errors = error_lines();
        QVERIFY2(errors.size() == 1, qPrintable(log_.text()));
        QVERIFY2(
            errors[0].contains(QStringLiteral(" ERROR Cannot play audio file %1: the output device Private "
                                              "Speakers stopped taking sound")
                                   .arg(fmt::quoted(first))),
            qPrintable(errors[0]));
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(!heard.isEmpty() && heard.last().begin_ms > killed_at &&
                     qAbs(heard.last().length_ms() - SHORT_MS) <= LENGTH_SLACK_MS,
                 qPrintable(speakers_.describe(BRIDGE_MS)));
    }

    void frozen_sound_server_never_holds_up_the_window() {
        // The GUI thread's heartbeat: it must go on while the sound server is frozen.
        QElapsedTimer clock;
        clock.start();
        qint64 last_beat = 0;
        qint64 longest_gap = 0;
        QTimer beat;
        beat.setInterval(20);
        connect(&beat, &QTimer::timeout, [&] {
            longest_gap = std::max(longest_gap, clock.elapsed() - last_beat);
            last_beat = clock.elapsed();
        });
        beat.start();

        const QString first = announceable(tone_);
        queue_->play_file(first);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 300, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        server->freeze();
        const QString second = announceable(short_tone_);
        const QString third = announceable(short_tone_);
        queue_->play_file(second);
        queue_->play_file(third);
        // A device change asked for meanwhile is no wait either.
        queue_->set_output_device(output_device("Private Headset"));

        // Every one of them is named in an ERROR line within seconds, and none is heard later.
        QTRY_VERIFY2_WITH_TIMEOUT(accounted_for(first) && accounted_for(second) && accounted_for(third),
                                  qPrintable(log_.text()), 40000);
        QVERIFY(!queue_->is_playing());
        QVERIFY2(longest_gap < 1000, qPrintable(QString::number(longest_gap)));

        // Once the server goes on, what was given up on stays silent and the next sentence is heard.
        server->thaw();
        QTest::qWait(2000);
        speakers_.mark();
        QTest::qWait(1000);
        QCOMPARE(speakers_.sound_ms(), 0);
        QVERIFY(queue_->set_output_device(output_device(PRIVATE_SPEAKERS_DESCRIPTION)));
        log_.mark();
        const QString fourth = announceable(short_tone_);
        queue_->play_file(fourth);
        QTRY_VERIFY2_WITH_TIMEOUT(!queue_->is_playing(), qPrintable(log_.text()), PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 1 && qAbs(heard[0].length_ms() - SHORT_MS) <= LENGTH_SLACK_MS,
                 qPrintable(speakers_.describe(BRIDGE_MS) + log_.text()));
        QVERIFY2(longest_gap < 1000, qPrintable(QString::number(longest_gap)));
    }
};

int main(int argc, char** argv) {
    // The sound server must be there, and named, before Qt first speaks to one.
    PulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(pulse.error_text()));
        return 1;
    }
    server = &pulse;
    qputenv("PULSE_SERVER", pulse.address().toUtf8());
    QCoreApplication app(argc, argv);
    TestPlayerFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_player_faults.moc"
