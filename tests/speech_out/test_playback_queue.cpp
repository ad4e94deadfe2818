#include "app/last_resort.h"
#include "app/log.h"
#include "app/vantri_application.h"
#include "log_capture.h"
#include "sink_devices.h"
#include "sink_recorder.h"
#include "sound_analysis.h"
#include "speech_out/audio_file_registry.h"
#include "speech_out/audio_output.h"
#include "speech_out/audio_player.h"
#include "speech_out/playback_queue.h"
#include "tools/standin/mp3_synth.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vantri;
using namespace vantri::speech_out;
using namespace vantri::test;

namespace {

// Each tone file has this much silence on either side, so that files played one after another
// are heard as separate segments.
constexpr int TONE_PAD_MS = 250;
// Bridges dropouts inside one tone but never the gap between two files (twice the pad at least).
constexpr int BRIDGE_MS = 200;
// A 20 ms level window at either end, the encoder's padding and the decoder's start.
constexpr int LENGTH_SLACK_MS = 150;
constexpr int PLAY_TIMEOUT_MS = 20000;
// The tones' lengths: far enough apart to tell the files by what is heard.
constexpr int SHORT_MS = 600;
constexpr int LONG_MS = 1000;
constexpr int LONGEST_MS = 2000;
// Shorter than the device's buffer, which the sound server wants full before it starts.
constexpr int BLIP_MS = 60;

// The recording runs this far behind the player (parec's latency and its reads).
constexpr int RECORDING_LAG_MS = 150;

constexpr char LONG_SENTENCE[] = "Good morning, this sentence goes out through the speakers.";
constexpr char LONGER_SENTENCE[] =
    "Could you please repeat the last part, I did not quite catch what you said about the meeting.";

// A sine tone of ms milliseconds between two pads of silence, as MP3.
bool make_tone(const QString& path, int ms, int frequency, QString* error, int pad_ms = TONE_PAD_MS) {
    return write_tone_mp3(path, Tone{.ms = ms, .frequency = frequency, .pad_ms = pad_ms}, error);
}

bool near(qint64 value, qint64 expected) {
    return qAbs(value - expected) <= LENGTH_SLACK_MS;
}

// A spoken sentence as the stand-in services make it: Edge's form (24 kHz), or ElevenLabs'
// (44.1 kHz, 128 kbps).
struct Sentence {
    QString path;
    qint64 sound_ms = 0; // from its first sound to its last
};

} // namespace

class TestPlaybackQueue : public QObject {
    Q_OBJECT
private:
    LogCapture log_;
    // Recording all along: parec takes a while to get going, so each case marks where it begins.
    SinkRecorder speakers_{QString::fromUtf8(SPEAKERS_SINK)};
    SinkRecorder headset_{QString::fromUtf8(HEADSET_SINK)};
    QTemporaryDir sources_;
    QTemporaryDir audio_;
    QString short_tone_, long_tone_, longest_tone_, blip_;
    QHash<QString, Sentence> sentences_; // by text and form
    int next_number_ = 1;

    // What the overlay sets up: the player and its output are children of one owner.
    std::unique_ptr<QObject> owner_;
    AudioPlayer* player_ = nullptr;
    AudioOutput* output_ = nullptr;
    AudioFileRegistry files_;
    PlaybackQueue* queue_ = nullptr;

    // A fresh file in the audio directory with the content of source, its name claimed the way the
    // synthesis worker claims it.
    QString announceable(const QString& source) {
        const QString path = QDir(audio_.path()).filePath(QStringLiteral("tts_%1.mp3").arg(next_number_++));
        if (!source.isEmpty())
            QFile::copy(source, path);
        files_.claim(path);
        return path;
    }
    QString announceable_bytes(const QByteArray& bytes) {
        const QString path = announceable(QString());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return path;
    }

    // The sentence as the stand-in speaks it, made once, with the extent of its sound.
    const Sentence& sentence(const QString& text, bool eleven_labs = false) {
        const QString key = text + (eleven_labs ? QStringLiteral("|11") : QString());
        auto found = sentences_.find(key);
        if (found != sentences_.end())
            return *found;
        Sentence made;
        QString error;
        const auto mp3 = standin::synthesize_mp3(
            text, QStringLiteral("en-us"),
            eleven_labs ? standin::Mp3Format{44100, 128} : standin::Mp3Format{}, &error);
        if (mp3) {
            made.path =
                QDir(sources_.path()).filePath(QStringLiteral("sentence_%1.mp3").arg(sentences_.size()));
            QFile file(made.path);
            if (file.open(QIODevice::WriteOnly))
                file.write(*mp3);
            file.close();
            if (const auto pcm = mp3_as_recorded(made.path, &error))
                made.sound_ms = sound_extent_ms(*pcm);
        }
        if (made.sound_ms == 0)
            qWarning("no sentence for %s: %s", qPrintable(text), qPrintable(error));
        return *sentences_.insert(key, made);
    }

    QString source_path() const { return player_->source().toLocalFile(); }

    // Lets the recording catch up with what has been played.
    static void settle(const SinkRecorder& recorder) {
        const qint64 until = recorder.recorded_ms() + 500;
        QTRY_VERIFY_WITH_TIMEOUT(recorder.recorded_ms() >= until, 5000);
    }

    QStringList error_lines() const {
        QStringList lines;
        for (const QString& line : log_.text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            if (line.contains(QStringLiteral(" ERROR ")))
                lines << line;
        return lines;
    }

    // Plays the sentences one after another, announced back to back, and holds what was heard
    // against the sound in each file.
    void check_heard_whole(const QList<const Sentence*>& played) {
        QList<qint64> expected;
        for (const Sentence* sentence : played) {
            QVERIFY2(sentence->sound_ms > 0, "the stand-in made no sentence");
            expected << sentence->sound_ms;
            queue_->play_file(announceable(sentence->path));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS * 3);
        settle(speakers_);
        const QString mismatch = compare_bursts(
            speakers_.segments(SENTENCE_BRIDGE_MS, SinkRecorder::DEFAULT_THRESHOLD, FINE_WINDOW_MS), expected,
            WHOLE_TOLERANCE_MS);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(error_lines().isEmpty(), qPrintable(error_lines().join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase() {
        QString error;
        short_tone_ = QDir(sources_.path()).filePath(QStringLiteral("short.mp3"));
        long_tone_ = QDir(sources_.path()).filePath(QStringLiteral("long.mp3"));
        longest_tone_ = QDir(sources_.path()).filePath(QStringLiteral("longest.mp3"));
        QVERIFY2(make_tone(short_tone_, SHORT_MS, 440, &error), qPrintable(error));
        QVERIFY2(make_tone(long_tone_, LONG_MS, 660, &error), qPrintable(error));
        QVERIFY2(make_tone(longest_tone_, LONGEST_MS, 550, &error), qPrintable(error));
        blip_ = QDir(sources_.path()).filePath(QStringLiteral("blip.mp3"));
        QVERIFY2(make_tone(blip_, BLIP_MS, 700, &error, 0), qPrintable(error));
        QVERIFY2(!output_device(SPEAKERS_DESCRIPTION).isNull(), "the test sound server is not running");
        QCOMPARE(QMediaDevices::defaultAudioOutput().description(), QString::fromUtf8(SPEAKERS_DESCRIPTION));
        QVERIFY2(speakers_.start(), qPrintable(speakers_.error_text()));
        QVERIFY2(headset_.start(), qPrintable(headset_.error_text()));
    }

    void init() {
        // A player made afresh for every case: the first file it plays is the first one after
        // start-up.
        owner_ = std::make_unique<QObject>();
        player_ = new AudioPlayer(owner_.get());
        output_ = new AudioOutput(owner_.get());
        output_->set_volume(1.0f);
        player_->set_audio_output(output_);
        queue_ = new PlaybackQueue(*player_, files_, owner_.get());
        connect(player_, &AudioPlayer::mediaStatusChanged, queue_, &PlaybackQueue::_on_media_status);
        log_.mark();
        speakers_.mark();
        headset_.mark();
    }

    void cleanup() {
        owner_.reset();
        player_ = nullptr;
        output_ = nullptr;
        queue_ = nullptr;
    }

    void two_files_announced_while_idle_play_one_after_the_other() {
        const QString first = announceable(short_tone_);
        const QString second = announceable(long_tone_);

        queue_->play_file(first);
        QVERIFY(queue_->is_playing());
        QVERIFY(queue_->play_queue().isEmpty());
        QCOMPARE(source_path(), first);
        queue_->play_file(second);
        QCOMPARE(queue_->play_queue(), QStringList{second});
        QCOMPARE(source_path(), first);

        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);
        // Idle again: no source, nothing waiting.
        QVERIFY(queue_->play_queue().isEmpty());
        QVERIFY(player_->source().isEmpty());
        QCOMPARE(player_->media_status(), AudioPlayer::NoMedia);

        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 2, qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY2(near(heard[0].length_ms(), SHORT_MS), qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY2(near(heard[1].length_ms(), LONG_MS), qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY(speakers_.peak() > 0.2);

        // Each file is gone after its own wait, and its name is free again.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(first) && !QFile::exists(second), 6000);
        QTRY_VERIFY_WITH_TIMEOUT(!files_.in_use(first) && !files_.in_use(second), 1000);
        QVERIFY(error_lines().isEmpty());
    }

    void played_files_are_deleted_at_once_at_the_end_of_the_program() {
        const QString played = announceable(short_tone_);
        const QString playing = announceable(long_tone_);
        queue_->play_file(played);
        queue_->play_file(playing);
        // The first has ended and waits for its deletion; the second plays.
        QTRY_COMPARE_WITH_TIMEOUT(source_path(), playing, PLAY_TIMEOUT_MS);
        QVERIFY(QFile::exists(played));

        queue_->delete_played_files();
        QVERIFY(!QFile::exists(played));
        QVERIFY(!files_.in_use(played));
        QVERIFY(QFile::exists(playing));
        // Its own timer then finds nothing to do, and says nothing.
        QTest::qWait(2500);
        QVERIFY(error_lines().isEmpty());
    }

    void file_announced_while_one_plays_waits_for_those_before_it() {
        const QString first = announceable(short_tone_);
        const QString second = announceable(long_tone_);
        const QString third = announceable(short_tone_);

        queue_->play_file(first);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 100, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        queue_->play_file(second);
        queue_->play_file(third);
        QCOMPARE(queue_->play_queue(), (QStringList{second, third}));
        QVERIFY(queue_->is_playing());
        QCOMPARE(source_path(), first);

        QTRY_COMPARE_WITH_TIMEOUT(source_path(), second, PLAY_TIMEOUT_MS);
        QCOMPARE(queue_->play_queue(), QStringList{third});
        QVERIFY(queue_->is_playing());
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);

        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 3, qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY2(near(heard[0].length_ms(), SHORT_MS) && near(heard[1].length_ms(), LONG_MS) &&
                     near(heard[2].length_ms(), SHORT_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));

        // The next announcement after the queue ran dry starts at once.
        const QString fourth = announceable(short_tone_);
        queue_->play_file(fourth);
        QVERIFY(queue_->is_playing());
        QCOMPARE(source_path(), fourth);
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
    }

    void every_file_of_a_long_queue_is_heard() {
        constexpr int FILES = 5;
        QStringList paths;
        for (int i = 0; i < FILES; ++i)
            paths << announceable(short_tone_);
        for (const QString& path : paths)
            queue_->play_file(path);
        QCOMPARE(queue_->play_queue().size(), FILES - 1);
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), 3 * PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == FILES, qPrintable(speakers_.describe(BRIDGE_MS)));
        for (const SoundSegment& segment : heard)
            QVERIFY2(near(segment.length_ms(), SHORT_MS), qPrintable(speakers_.describe(BRIDGE_MS)));
    }

    void sentence_is_heard_whole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("eleven_labs");
        QTest::newRow("yes") << QStringLiteral("yes") << false;
        QTest::newRow("ok") << QStringLiteral("ok") << false;
        QTest::newRow("no") << QStringLiteral("no") << false;
        QTest::newRow("red apple") << QStringLiteral("red apple") << false;
        QTest::newRow("long") << QString::fromLatin1(LONG_SENTENCE) << false;
        QTest::newRow("ElevenLabs' form, short") << QStringLiteral("yes") << true;
        QTest::newRow("ElevenLabs' form, long") << QString::fromLatin1(LONGER_SENTENCE) << true;
    }
    void sentence_is_heard_whole() {
        // The only file of a player just made: the first sentence after start-up.
        QFETCH(QString, text);
        QFETCH(bool, eleven_labs);
        check_heard_whole({&sentence(text, eleven_labs)});
    }

    void sentences_announced_back_to_back_are_each_heard_whole() {
        check_heard_whole({&sentence(QStringLiteral("yes")), &sentence(QStringLiteral("ok")),
                           &sentence(QString::fromLatin1(LONG_SENTENCE)), &sentence(QStringLiteral("no")),
                           &sentence(QStringLiteral("red apple")), &sentence(QStringLiteral("yes"), true),
                           &sentence(QString::fromLatin1(LONGER_SENTENCE)), &sentence(QStringLiteral("ok"))});
    }

    void sentence_after_a_long_silence_is_heard_whole() {
        // Long enough idle for the device to be let go in between.
        check_heard_whole({&sentence(QStringLiteral("ok"))});
        QTest::qWait(3000);
        speakers_.mark();
        check_heard_whole({&sentence(QStringLiteral("no")), &sentence(QStringLiteral("red apple"))});
    }

    void file_shorter_than_the_buffer_is_heard() {
        // First thing after start-up, and again once the device has been let go for being idle.
        for (int round = 0; round < 2; ++round) {
            speakers_.mark();
            queue_->play_file(announceable(blip_));
            QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
            settle(speakers_);
            const QList<SoundSegment> heard =
                speakers_.segments(BRIDGE_MS, SinkRecorder::DEFAULT_THRESHOLD, FINE_WINDOW_MS);
            QVERIFY2(heard.size() == 1 && qAbs(heard[0].length_ms() - BLIP_MS) <= WHOLE_TOLERANCE_MS,
                     qPrintable(speakers_.describe(BRIDGE_MS)));
            QTest::qWait(3000);
        }
        // And on a device opened a moment before.
        QVERIFY(queue_->set_output_device(output_device(HEADSET_DESCRIPTION)));
        queue_->play_file(announceable(blip_));
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(headset_);
        const QList<SoundSegment> heard =
            headset_.segments(BRIDGE_MS, SinkRecorder::DEFAULT_THRESHOLD, FINE_WINDOW_MS);
        QVERIFY2(heard.size() == 1 && qAbs(heard[0].length_ms() - BLIP_MS) <= WHOLE_TOLERANCE_MS,
                 qPrintable(headset_.describe(BRIDGE_MS)));
        QVERIFY(error_lines().isEmpty());
    }

    void end_of_medium_comes_once_the_last_sample_is_heard() {
        // Decoding a file takes a few milliseconds: an end reported then would come seconds early.
        qint64 ended_at = -1; // position in the recording
        connect(player_, &AudioPlayer::mediaStatusChanged, owner_.get(),
                [&](AudioPlayer::MediaStatus status) {
                    if (status == AudioPlayer::EndOfMedia)
                        ended_at = speakers_.recorded_ms();
                });
        queue_->play_file(announceable(longest_tone_));
        QTRY_VERIFY_WITH_TIMEOUT(ended_at >= 0, PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 1 && near(heard[0].length_ms(), LONGEST_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY2(heard[0].end_ms <= ended_at + RECORDING_LAG_MS,
                 qPrintable(QStringLiteral("end reported at %1 ms; %2")
                                .arg(ended_at)
                                .arg(speakers_.describe(BRIDGE_MS))));
        // The tone's file goes on for its trailing pad: the end comes after that, not long after.
        QVERIFY2(ended_at <= heard[0].end_ms + TONE_PAD_MS + 1000,
                 qPrintable(QStringLiteral("end reported at %1 ms; %2")
                                .arg(ended_at)
                                .arg(speakers_.describe(BRIDGE_MS))));
    }

    void other_statuses_than_end_of_medium_change_nothing() {
        const QList<AudioPlayer::MediaStatus> others = {AudioPlayer::NoMedia, AudioPlayer::LoadingMedia,
                                                        AudioPlayer::LoadedMedia};
        for (const auto status : others) {
            queue_->_on_media_status(status);
            QVERIFY(!queue_->is_playing());
            QVERIFY(player_->source().isEmpty());
        }

        const QString first = announceable(long_tone_);
        const QString second = announceable(short_tone_);
        queue_->play_file(first);
        queue_->play_file(second);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 100, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        for (const auto status : others) {
            queue_->_on_media_status(status);
            QVERIFY2(queue_->is_playing(), qPrintable(QString::number(status)));
            QCOMPARE(queue_->play_queue(), QStringList{second});
            QCOMPARE(source_path(), first);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);
        // The first file was not cut short.
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 2 && near(heard[0].length_ms(), LONG_MS) &&
                     near(heard[1].length_ms(), SHORT_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));
    }

    void output_device_change_moves_the_sound_with_the_same_volume() {
        const QAudioDevice headset = output_device(HEADSET_DESCRIPTION);
        QVERIFY(!headset.isNull());
        output_->set_volume(0.7f);
        const QString first = announceable(longest_tone_);
        const QString second = announceable(short_tone_);
        queue_->play_file(first);
        queue_->play_file(second);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 300, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        QCOMPARE(headset_.sound_ms(), 0);

        const qint64 switched_on_speakers = speakers_.recorded_ms();
        const qint64 switched_on_headset = headset_.recorded_ms();
        AudioOutput* moved = queue_->set_output_device(headset);
        QVERIFY(moved);
        QCOMPARE(moved->device(), headset);
        QCOMPARE(moved->volume(), 0.7f);
        QCOMPARE(moved->parent(), owner_.get());
        QCOMPARE(queue_->play_queue(), QStringList{second});
        QVERIFY(queue_->is_playing());
        QCOMPARE(source_path(), first);

        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);
        settle(headset_);
        // The rest of the first file and all of the second are heard on the headset...
        QVERIFY2(headset_.sound_ms(switched_on_headset) >= SHORT_MS + 800,
                 qPrintable(headset_.describe(BRIDGE_MS)));
        QVERIFY2(
            near(headset_.segments(BRIDGE_MS).last().length_ms(), SHORT_MS),
            qPrintable(headset_.describe(BRIDGE_MS) + QStringLiteral("; ") + speakers_.describe(BRIDGE_MS)));
        // ...and nothing more on the speakers once the change has taken hold...
        QVERIFY2(speakers_.sound_ms(switched_on_speakers + 500) == 0,
                 qPrintable(speakers_.describe(BRIDGE_MS)));
        // ...and together nothing of the first file is lost: the part heard on the speakers and
        // the rest heard on the headset make up the whole tone.
        const qint64 heard_first = speakers_.sound_ms() + headset_.segments(BRIDGE_MS).first().length_ms();
        QVERIFY2(
            qAbs(heard_first - LONGEST_MS) <= LENGTH_SLACK_MS,
            qPrintable(speakers_.describe(BRIDGE_MS) + QStringLiteral("; ") + headset_.describe(BRIDGE_MS)));
        // As loud there as here (at full volume it would be 1/0.7 times louder).
        QVERIFY2(qAbs(headset_.peak() - speakers_.peak()) < 0.1 * speakers_.peak(),
                 qPrintable(speakers_.describe() + QStringLiteral("; ") + headset_.describe()));
        QVERIFY(error_lines().isEmpty());

        // The new output is the player's, and the one the next change starts from; the old one
        // is no longer used.
        QCOMPARE(player_->audio_output(), moved);
        QTRY_VERIFY(!owner_->children().contains(output_));
        AudioOutput* back = queue_->set_output_device(output_device(SPEAKERS_DESCRIPTION));
        QVERIFY2(back, qPrintable(log_.text()));
        QCOMPARE(player_->audio_output(), back);
        QCOMPARE(back->volume(), 0.7f);
    }

    void device_that_cannot_be_applied_changes_nothing_data() {
        QTest::addColumn<bool>("unplugged");
        QTest::newRow("no device") << false;
        QTest::newRow("device no longer present") << true;
    }
    void device_that_cannot_be_applied_changes_nothing() {
        QFETCH(bool, unplugged);
        QAudioDevice device;
        if (unplugged) {
            // A real output that goes away before it is chosen, as when a headset is pulled out.
            QProcess pactl;
            pactl.start(QStringLiteral("pactl"),
                        {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                         QStringLiteral("sink_name=vantri_unplugged"),
                         QStringLiteral("sink_properties=device.description=Vantri_Unplugged")});
            QVERIFY(pactl.waitForFinished(10000) && pactl.exitCode() == 0);
            const QString module = QString::fromLatin1(pactl.readAllStandardOutput()).trimmed();
            QTRY_VERIFY_WITH_TIMEOUT(!output_device("Vantri_Unplugged").isNull(), 10000);
            device = output_device("Vantri_Unplugged");
            QCOMPARE(QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module}),
                     0);
            QTRY_VERIFY_WITH_TIMEOUT(output_device("Vantri_Unplugged").isNull(), 10000);
        }

        const QString first = announceable(long_tone_);
        const QString second = announceable(short_tone_);
        queue_->play_file(first);
        queue_->play_file(second);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 100, qPrintable(speakers_.describe()),
                                  PLAY_TIMEOUT_MS);
        log_.mark();

        QCOMPARE(queue_->set_output_device(device), nullptr);
        const QStringList errors = error_lines();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QStringLiteral(" ERROR Output device change failed: ")),
                 qPrintable(errors[0]));
        QCOMPARE(log_.messages().size(), 1);
        QCOMPARE(player_->audio_output(), output_);
        QVERIFY(output_->device().isNull()); // the system's default output
        QCOMPARE(queue_->play_queue(), QStringList{second});
        QVERIFY(queue_->is_playing());

        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 2 && near(heard[0].length_ms(), LONG_MS) &&
                     near(heard[1].length_ms(), SHORT_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));
    }

    void played_file_is_deleted_about_two_seconds_after_its_end() {
        const QString path = announceable(short_tone_);
        QElapsedTimer clock;
        clock.start();
        qint64 ended_at = -1;
        qint64 gone_at = -1;
        bool in_use_until_gone = true;
        connect(player_, &AudioPlayer::mediaStatusChanged, owner_.get(),
                [&](AudioPlayer::MediaStatus status) {
                    if (status == AudioPlayer::EndOfMedia && ended_at < 0)
                        ended_at = clock.elapsed();
                });
        QTimer watch;
        watch.setInterval(10);
        connect(&watch, &QTimer::timeout, [&] {
            if (gone_at >= 0)
                return;
            if (!QFile::exists(path))
                gone_at = clock.elapsed();
            else if (!files_.in_use(path))
                in_use_until_gone = false;
        });
        watch.start();

        queue_->play_file(path);
        QTRY_VERIFY_WITH_TIMEOUT(ended_at >= 0, PLAY_TIMEOUT_MS);
        QVERIFY(!queue_->is_playing());
        QTRY_VERIFY_WITH_TIMEOUT(gone_at >= 0, 8000);
        const qint64 waited = gone_at - ended_at;
        QVERIFY2(waited >= 1500 && waited <= 4000,
                 qPrintable(QStringLiteral("deleted %1 ms after the end").arg(waited)));
        QVERIFY(in_use_until_gone);
        QVERIFY(!files_.in_use(path));
        QVERIFY(error_lines().isEmpty());
    }

    void file_that_cannot_be_deleted_is_reported_and_playback_goes_on() {
        // Something else has taken the file's place (here a folder, which no one can delete as a
        // file, root included): the deletion fails in its timer, the last resort reports it, and
        // the next file plays as ever.
        const QString path = announceable(short_tone_);
        queue_->play_file(path);
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        QTRY_VERIFY_WITH_TIMEOUT(!files_.in_use(path), 6000);
        QTRY_VERIFY_WITH_TIMEOUT(!error_lines().isEmpty(), 2000);
        const QStringList errors = error_lines();
        QVERIFY2(errors.size() == 1 &&
                     errors[0].contains(QStringLiteral(" ERROR Uncaught exception: FileDeleteError(")),
                 qPrintable(errors.join(QLatin1Char('\n'))));
        QVERIFY(QFileInfo(path).isDir());
        speakers_.mark();
        queue_->play_file(announceable(short_tone_));
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 1 && near(heard[0].length_ms(), SHORT_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));
        QDir(path).removeRecursively();
    }

    void file_gone_before_its_deletion_is_no_error() {
        const QString path = announceable(short_tone_);
        queue_->play_file(path);
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        QVERIFY(QFile::remove(path));
        // The deletion has run once the name is released.
        QTRY_VERIFY_WITH_TIMEOUT(!files_.in_use(path), 6000);
        QTest::qWait(100);
        QCOMPARE(log_.messages(), QStringList());
    }

    void file_that_cannot_be_played_is_passed_over_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("reason");
        QTest::newRow("text named .mp3") << QByteArray("This is not audio at all, only some words.\n") << true
                                         << QStringLiteral("no MPEG audio in the file");
        QTest::newRow("zero bytes") << QByteArray() << true << QStringLiteral("the file is empty");
        QTest::newRow("missing") << QByteArray() << false << QStringLiteral("No such file or directory");
    }
    void file_that_cannot_be_played_is_passed_over() {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        QFETCH(QString, reason);
        const QString bad = announceable_bytes(content);
        if (!exists)
            QFile::remove(bad);
        const QString good = announceable(short_tone_);

        queue_->play_file(bad);
        queue_->play_file(good);
        QTRY_VERIFY_WITH_TIMEOUT(!queue_->is_playing(), PLAY_TIMEOUT_MS);
        settle(speakers_);

        // One line for the bad file, saying why; the good one is not blamed for the bad one's failure.
        const QStringList errors = error_lines();
        QVERIFY2(errors.size() == 1, qPrintable(errors.join(QLatin1Char('\n'))));
        QVERIFY2(errors[0].endsWith(
                     QStringLiteral(" ERROR Cannot play audio file %1: %2").arg(fmt::quoted(bad), reason)),
                 qPrintable(errors[0]));
        const QList<SoundSegment> heard = speakers_.segments(BRIDGE_MS);
        QVERIFY2(heard.size() == 1 && near(heard[0].length_ms(), SHORT_MS),
                 qPrintable(speakers_.describe(BRIDGE_MS)));
        QVERIFY(queue_->play_queue().isEmpty());
        // Passed over like a file that has played: deleted, and its name released.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(bad), 6000);
        QTRY_VERIFY_WITH_TIMEOUT(!files_.in_use(bad), 1000);
    }
};

int main(int argc, char** argv) {
    // The program's application object: a failure that escapes a timer goes to the last resort.
    VantriApplication app(argc, argv);
    last_resort::install();
    TestPlaybackQueue test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_playback_queue.moc"
