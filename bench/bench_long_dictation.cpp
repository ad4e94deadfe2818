// A long dictation session: the whole program with the microphone on for 15 minutes against the
// recognition stand-in, which closes the connection every 5 minutes (the service does every 10).
// Speech is played into the virtual microphone every 15 s, and once right across each close, each
// stretch scripted to give its own numbered phrase. Reported: phrases sent and received, whether
// every one reached the input line in order, the reconnects, the time from the end of the speech to
// the recognized phrase (the one across each reconnect shown on its own), and the program's resident
// memory, open files, threads and CPU over the session.
//
// It takes as long as the session: scripts/bench runs it only when it is named
// (`scripts/bench long_dictation`). VANTRI_LONG_DICTATION_MINUTES and VANTRI_LONG_DICTATION_CLOSE_S
// shorten the session and the connection's time limit for a trial.
//
// The stand-in runs in this process, so that its record tells when each connection began and
// ended; the program is a process of its own, so that its memory is its own. The end of each
// stretch of speech is seen on the microphone (parec); the phrase's arrival is the program's own
// "Azure STT recognized" line (the input line takes it a few ms later, see bench_dictation). At the
// end the input line is selected with the keyboard and read back through the X selection.

#include "bench_desktop.h"
#include "bench_support.h"
#include "mic_feed.h"

#include "tools/standin/standin_server.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_MINUTES = 15;
constexpr int DEFAULT_CLOSE_S = 300;
// A stretch of speech starts every this often.
constexpr int SLOT_MS = 15000;
// Quiet between two stretches of speech, well above the stand-in's 500 ms that ends a stretch.
constexpr int QUIET_BETWEEN_MS = 1500;
// The longest wait for a phrase after its speech has ended.
constexpr int PHRASE_TIMEOUT_MS = 30000;
// Resident memory, open files, threads and CPU are read this often.
constexpr int SAMPLE_MS = 10000;
// Memory taken while the first recognition settles in is not growth.
constexpr int WARM_UP_MS = 60000;
constexpr int WAIT_MS = 20000;
// Places in the 400 x 180 window: the microphone button and the input line in the bottom row.
constexpr int MIC_X = 38, BOTTOM_ROW_Y = 160, INPUT_X = 200;

const char* const SENTENCES[] = {
    "The weather is lovely today.",
    "Could you pass me the salt, please?",
    "We will meet again at seven in the evening.",
    "This is a slightly longer sentence to dictate into the window.",
    "Thank you very much.",
};

const QString RECOGNIZED_MARK = QStringLiteral(" INFO Azure STT recognized: ");
const QString CLOSE_NOTE = QStringLiteral("connection time limit");

// Waits, running this process's events, until done() holds; whether it did.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(done, timeout_ms);
}

int setting(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QString phrase_text(int serial) {
    return QStringLiteral("Long session phrase %1.").arg(serial);
}

qint64 now_ms_epoch() {
    return QDateTime::currentMSecsSinceEpoch();
}

// The program's recognized phrases, with the moment of each from its log line (local time).
struct Recognized {
    QString text;
    qint64 at_ms = 0;
};
QList<Recognized> recognized_in(const QString& log) {
    QList<Recognized> found;
    for (const QString& line : log.split(QStringLiteral("\r\n"))) {
        const qsizetype mark = line.indexOf(RECOGNIZED_MARK);
        if (mark != 23) // "2024-05-01 14:03:07,512" then the level
            continue;
        const QDateTime at = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
        found.append({line.mid(mark + RECOGNIZED_MARK.size()), at.toMSecsSinceEpoch()});
    }
    return found;
}

// What /proc shows of the program now.
struct Sample {
    qint64 at_ms = 0;
    Resident resident;
    int open_files = 0;
    int threads = 0;
    double cpu_s = 0;
};
int threads_of(qint64 pid) {
    return int(
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
Sample sample_of(qint64 pid) {
    return Sample{now_ms_epoch(), resident_memory(pid), test::open_files(pid), threads_of(pid),
                  cpu_seconds(pid)};
}

// Reads the program every SAMPLE_MS on a thread of its own, so that waits elsewhere hold nothing up.
class Sampler {
public:
    explicit Sampler(qint64 pid) : pid_(pid) {
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    samples_.push_back(sample_of(pid_));
                }
                for (int waited = 0; waited < SAMPLE_MS && !stop_; waited += 100)
                    QThread::msleep(100);
            }
        });
    }
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Sample> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    qint64 pid_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
};

// The closes the stand-in made, gathered as the session goes (its frame record keeps only the
// most recent audio).
class CloseLog {
public:
    void gather(const QList<standin::SpeechFrame>& frames) {
        for (const standin::SpeechFrame& frame : frames)
            if (frame.kind == standin::SpeechFrame::Kind::Close && !frame.from_client &&
                std::none_of(closes_.begin(), closes_.end(), [&](const standin::SpeechFrame& seen) {
                    return seen.connection == frame.connection;
                }))
                closes_.append(frame);
    }
    const QList<standin::SpeechFrame>& closes() const { return closes_; }
    int by_time_limit() const {
        return int(std::count_if(closes_.begin(), closes_.end(), [](const standin::SpeechFrame& f) {
            return QString::fromUtf8(f.note) == CLOSE_NOTE;
        }));
    }

private:
    QList<standin::SpeechFrame> closes_;
};

// One stretch of speech played into the microphone.
struct Played {
    int serial = 0;
    bool across_close = false;
    qint64 onset_us = 0, end_us = 0; // on the microphone
    qint64 recognized_ms = 0;        // 0: not (yet) recognized
    // How much audio the connection that recognized it had been sent before the speech began (a
    // reconnect sends the audio since the end of the last phrase again); -1: not seen.
    double audio_before_s = -1;
};

// The stand-in's speech.phrase with this text: where in its turn's audio the speech began, in s.
double phrase_offset_s(const QList<standin::SpeechFrame>& frames, const QString& text) {
    for (const standin::SpeechFrame& frame : frames) {
        if (frame.from_client || frame.path != "speech.phrase")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(frame.body).object();
        if (body.value(QStringLiteral("DisplayText")).toString() == text)
            return body.value(QStringLiteral("Offset")).toDouble() / 1e7;
    }
    return -1;
}

bool click(unsigned long window, int x, int y, QString* error) {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")},
                   error);
}

// The input line's text: selected with the keyboard, which puts it into the X selection.
QString read_input_line(unsigned long window, QString* error) {
    if (!click(window, INPUT_X, BOTTOM_ROW_Y, error) ||
        !xdotool({QStringLiteral("key"), QStringLiteral("End"), QStringLiteral("shift+Home")}, error))
        return QString();
    QString text;
    if (!wait_until(
            [&] {
                text = QGuiApplication::clipboard()->text(QClipboard::Selection);
                return !text.isEmpty();
            },
            5000))
        *error = QStringLiteral("nothing in the X selection");
    xdotool({QStringLiteral("key"), QStringLiteral("End")});
    return text;
}

class Session {
public:
    int run();

private:
    bool start(QString* error);
    bool play(int serial, bool across_close, QString* error);
    qint64 next_close_ms() const;
    // The phrases expected (those played, in order) and those the program recognized.
    QStringList expected() const;
    void report_all(const std::vector<Sample>& samples, const QString& input_line, bool ended_cleanly);

    const int minutes_ = setting("VANTRI_LONG_DICTATION_MINUTES", DEFAULT_MINUTES);
    const int close_s_ = setting("VANTRI_LONG_DICTATION_CLOSE_S", DEFAULT_CLOSE_S);
    standin::StandinServer server_;
    test::MicFeed feed_;
    MicWatch watch_;
    QTemporaryDir cache_;
    test::ProgramRun run_;
    std::optional<test::X11Window> window_;
    QStringList wavs_;
    QList<qint64> durations_ms_;
    QList<Played> played_;
    CloseLog closes_;
    QList<quint64> straddled_; // connections already given a phrase across their close
    qint64 session_start_ms_ = 0;
};

bool Session::start(QString* error) {
    if (!server_.start_in_thread()) {
        *error = QStringLiteral("the stand-in did not start: %1").arg(server_.error_text());
        return false;
    }
    server_.speech().update_settings(
        [&](standin::SpeechSettings& settings) { settings.default_max_connection_s = close_s_; });
    QList<standin::PhraseScript> phrases;
    for (int serial = 1; serial <= minutes_ * 60000 / SLOT_MS + 20; ++serial)
        phrases.append(standin::PhraseScript{"Success", phrase_text(serial)});
    server_.speech().script_phrases(phrases);

    for (const char* text : SENTENCES) {
        const QString wav = feed_.speech_file(QLatin1String(text), error);
        if (wav.isEmpty())
            return false;
        wavs_ << wav;
        durations_ms_ << test::MicFeed::duration_ms(wav);
    }
    if (!watch_.start()) {
        *error = QStringLiteral("parec did not start");
        return false;
    }

    share_cache(run_, cache_.path());
    QProcessEnvironment& environment = run_.environment();
    environment.insert(QStringLiteral("VANTRI_KEY_SERVICE_URL"),
                       QString::fromUtf8(server_.key_service_url().toEncoded()));
    environment.insert(QStringLiteral("VANTRI_EDGE_TTS_BASE"),
                       QString::fromUtf8(server_.edge_tts_base().toEncoded()));
    environment.insert(QStringLiteral("VANTRI_ELEVENLABS_API_BASE"),
                       QString::fromUtf8(server_.elevenlabs_api_base().toEncoded()));
    environment.insert(QStringLiteral("VANTRI_SPEECH_ENDPOINT"),
                       QString::fromUtf8(server_.speech_endpoint().toEncoded()));
    QFile config(QDir(run_.home()).filePath(QStringLiteral(".vantri_config.json")));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QByteArray("{\"token\": \"") + standin::DEFAULT_KEY_SERVICE_TOKEN + "\"}") < 0) {
        *error = QStringLiteral("cannot write the configuration file");
        return false;
    }
    config.close();

    run_.start();
    WindowWatch windows;
    window_ = windows.wait_for_window(QStringLiteral("Vantri"), run_.process().processId(), WAIT_MS);
    if (!window_) {
        *error = QStringLiteral("no window: %1").arg(run_.end_report());
        return false;
    }
    if (!click(window_->id, MIC_X, BOTTOM_ROW_Y, error))
        return false;
    const bool started = wait_until(
        [&] {
            return watch_.flowing() &&
                   run_.log_text().contains(QStringLiteral(" INFO Azure STT: session started")) &&
                   !server_.requests(standin::Route::SpeechRecognition).isEmpty();
        },
        WAIT_MS);
    if (!started) {
        *error = QStringLiteral("dictation did not start:\n%1").arg(run_.log_text());
        return false;
    }
    session_start_ms_ = now_ms_epoch();
    return true;
}

// When the connection open now reaches its time limit.
qint64 Session::next_close_ms() const {
    qint64 last_upgrade = 0;
    for (const standin::RecordedRequest& request : server_.requests(standin::Route::SpeechRecognition))
        if (request.status == 101)
            last_upgrade = std::max(last_upgrade, request.time_ms);
    return last_upgrade + qint64(close_s_) * 1000;
}

bool Session::play(int serial, bool across_close, QString* error) {
    const int which = (serial - 1) % int(wavs_.size());
    Played played{serial, across_close};
    if (!feed_.play(wavs_[which], error))
        return false;
    // The last sound reaches the microphone a little after paplay has handed it over.
    wait_until([&] { return now_ms_epoch() * 1000 - watch_.last_sound_us() > 200'000; }, 2000);
    played.onset_us = watch_.last_onset_us();
    played.end_us = watch_.last_sound_us();
    played_.append(played);
    // Wait for its phrase (whatever the order: the check is made at the end).
    if (!wait_until([&] { return recognized_in(run_.log_text()).size() >= played_.size(); },
                    PHRASE_TIMEOUT_MS))
        std::fprintf(stderr, "phrase %d: not recognized within %d s\n", serial, PHRASE_TIMEOUT_MS / 1000);
    const QList<standin::SpeechFrame> frames = server_.speech().frames();
    closes_.gather(frames);
    played_.last().audio_before_s = phrase_offset_s(frames, phrase_text(serial));
    return true;
}

int Session::run() {
    QString error;
    if (!start(&error)) {
        report_missing(QStringLiteral("long_dictation"), error);
        return 1;
    }
    std::fprintf(stderr, "long_dictation: %d minutes, the stand-in closing every %d s\n", minutes_, close_s_);
    const qint64 pid = run_.process().processId();
    Sampler sampler(pid);
    const qint64 end_ms = session_start_ms_ + qint64(minutes_) * 60000;

    int serial = 0;
    qint64 next_slot = now_ms_epoch() + QUIET_BETWEEN_MS;
    while (next_slot + SLOT_MS < end_ms) {
        const int which = serial % int(wavs_.size());
        const qint64 speech_ms = durations_ms_[which];
        // A stretch right across the coming close, once per connection: it starts so that the close
        // falls in its middle.
        const qint64 close_at = next_close_ms();
        const quint64 connection = server_.requests(standin::Route::SpeechRecognition).last().connection_id;
        bool across = false;
        qint64 start_at = next_slot;
        if (!straddled_.contains(connection) && close_at - speech_ms / 2 < next_slot + SLOT_MS &&
            close_at - speech_ms / 2 > now_ms_epoch() + QUIET_BETWEEN_MS) {
            across = true;
            start_at = close_at - speech_ms / 2;
            straddled_.append(connection);
        }
        while (now_ms_epoch() < start_at)
            QThread::msleep(std::min<qint64>(50, start_at - now_ms_epoch()));
        ++serial;
        if (!play(serial, across, &error)) {
            std::fprintf(stderr, "phrase %d: %s\n", serial, qPrintable(error));
            break;
        }
        std::fprintf(stderr, "phrase %d%s played\n", serial, across ? " (across the close)" : "");
        next_slot = std::max(next_slot + SLOT_MS, now_ms_epoch() + QUIET_BETWEEN_MS);
        if (across)
            next_slot = std::max(next_slot, now_ms_epoch() + SLOT_MS / 2);
    }
    // The last phrases may still be on their way.
    wait_until([&] { return recognized_in(run_.log_text()).size() >= played_.size(); }, PHRASE_TIMEOUT_MS);
    QThread::msleep(SAMPLE_MS);
    sampler.stop();
    closes_.gather(server_.speech().frames());

    const QString input_line = read_input_line(window_->id, &error);
    bool ended_cleanly = false;
    if (click(window_->id, MIC_X, BOTTOM_ROW_Y, &error) &&
        wait_until([&] { return run_.log_text().contains(QStringLiteral(" INFO Mic toggled OFF")); },
                   WAIT_MS)) {
        test::request_close(window_->id);
        ended_cleanly = run_.wait_for_exit(15000) && run_.ended_cleanly();
    }
    report_all(sampler.samples(), input_line, ended_cleanly);

    QStringList received;
    for (const Recognized& phrase : recognized_in(run_.log_text()))
        received << phrase.text;
    return received == expected() && input_line == expected().join(QLatin1Char(' ')) && ended_cleanly ? 0 : 1;
}

QStringList Session::expected() const {
    QStringList texts;
    for (const Played& played : played_)
        texts << phrase_text(played.serial);
    return texts;
}

void Session::report_all(const std::vector<Sample>& samples, const QString& input_line, bool ended_cleanly) {
    const QString name = QStringLiteral("long_dictation.");
    const QList<Recognized> recognized = recognized_in(run_.log_text());
    const QStringList expected = this->expected();
    QStringList received;
    for (const Recognized& phrase : recognized)
        received << phrase.text;
    report_value(name + QStringLiteral("minutes"), minutes_, QStringLiteral("min"),
                 QStringLiteral("the stand-in closes every %1 s").arg(close_s_));
    report_value(name + QStringLiteral("phrases_sent"), played_.size(), QStringLiteral("phrases"));
    report_value(name + QStringLiteral("phrases_received"), received.size(), QStringLiteral("phrases"),
                 received == expected
                     ? QStringLiteral("each its own, in order")
                     : QStringLiteral("NOT as sent: %1").arg(received.join(QStringLiteral(" | "))));
    report_value(name + QStringLiteral("input_line_as_dictated"),
                 input_line == expected.join(QLatin1Char(' ')), QStringLiteral("(1 = yes)"),
                 QStringLiteral("%1 characters read back").arg(input_line.size()));
    const QList<standin::RecordedRequest> requests = server_.requests(standin::Route::SpeechRecognition);
    const qsizetype upgrades = std::count_if(requests.cbegin(), requests.cend(),
                                             [](const auto& request) { return request.status == 101; });
    QStringList close_notes;
    for (const standin::SpeechFrame& close : closes_.closes())
        close_notes << QStringLiteral("%1 %2").arg(close.close_code).arg(QString::fromUtf8(close.note));
    report_value(name + QStringLiteral("reconnects"), double(upgrades - 1), QStringLiteral("connections"),
                 QStringLiteral("closes by the stand-in: %1").arg(close_notes.join(QStringLiteral(", "))));

    // End of speech -> recognized phrase, the ordinary ones and those across a close.
    Samples ordinary;
    for (Played& played : played_) {
        const int index = int(expected.indexOf(phrase_text(played.serial)));
        if (index >= 0 && index < recognized.size() && recognized[index].text == expected[index])
            played.recognized_ms = recognized[index].at_ms;
        if (played.recognized_ms && !played.across_close)
            ordinary.add(double(played.recognized_ms - played.end_us / 1000));
    }
    report(name + QStringLiteral("end_of_speech_to_phrase"), ordinary, QStringLiteral("ms"));
    for (const Played& played : played_) {
        if (!played.across_close)
            continue;
        // The close that fell in it.
        QString where = QStringLiteral("no close fell in its speech");
        for (const standin::SpeechFrame& close : closes_.closes())
            if (close.time_us >= played.onset_us && close.time_us <= played.end_us)
                where = QStringLiteral("the close came %1 ms into its %2 ms of speech")
                            .arg((close.time_us - played.onset_us) / 1000)
                            .arg((played.end_us - played.onset_us) / 1000);
        where += QStringLiteral("; on the new connection it began %1 s into the audio sent")
                     .arg(played.audio_before_s, 0, 'f', 1);
        if (played.recognized_ms)
            report_value(name + QStringLiteral("across_reconnect_phrase_%1").arg(played.serial),
                         double(played.recognized_ms - played.end_us / 1000), QStringLiteral("ms"), where);
        else
            report_missing(name + QStringLiteral("across_reconnect_phrase_%1").arg(played.serial),
                           QStringLiteral("not recognized; ") + where);
    }

    // Memory, files, threads and CPU: at the start, the middle and the end of the session.
    if (samples.size() < 3) {
        report_missing(name + QStringLiteral("rss"), QStringLiteral("too few samples"));
    } else {
        const Sample& first = samples.front();
        const Sample& middle = samples[samples.size() / 2];
        const Sample& last = samples.back();
        const auto mib = [](qint64 kib) {
            return double(kib) / 1024.0;
        };
        const auto three = [&](const std::function<double(const Sample&)>& value) {
            return QStringLiteral("start %1, middle %2, end %3")
                .arg(value(first), 0, 'f', 1)
                .arg(value(middle), 0, 'f', 1)
                .arg(value(last), 0, 'f', 1);
        };
        qint64 warm_min = 0, warm_max = 0;
        for (const Sample& sample : samples) {
            if (sample.at_ms - first.at_ms < WARM_UP_MS)
                continue;
            warm_min = warm_min ? std::min(warm_min, sample.resident.total_kib) : sample.resident.total_kib;
            warm_max = std::max(warm_max, sample.resident.total_kib);
        }
        report_value(name + QStringLiteral("rss_end"), mib(last.resident.total_kib), QStringLiteral("MiB"),
                     three([&](const Sample& s) { return mib(s.resident.total_kib); }));
        report_value(name + QStringLiteral("rss_anonymous_end"), mib(last.resident.anonymous_kib),
                     QStringLiteral("MiB"),
                     three([&](const Sample& s) { return mib(s.resident.anonymous_kib); }));
        report_value(name + QStringLiteral("rss_spread_after_first_minute"), mib(warm_max - warm_min),
                     QStringLiteral("MiB"),
                     QStringLiteral("max - min of %1 samples, one every %2 s")
                         .arg(samples.size())
                         .arg(SAMPLE_MS / 1000));
        report_value(name + QStringLiteral("open_files_end"), last.open_files, QStringLiteral("files"),
                     three([](const Sample& s) { return double(s.open_files); }));
        report_value(name + QStringLiteral("threads_end"), last.threads, QStringLiteral("threads"),
                     three([](const Sample& s) { return double(s.threads); }));
        report_value(name + QStringLiteral("cpu"),
                     (last.cpu_s - first.cpu_s) / (double(last.at_ms - first.at_ms) / 1000.0) * 100.0,
                     QStringLiteral("% of a core"), QStringLiteral("over the session"));
    }
    const int errors = int(run_.log_text().count(QStringLiteral(" ERROR ")));
    report_value(name + QStringLiteral("log_errors"), errors, QStringLiteral("lines"));
    report_value(name + QStringLiteral("ended_cleanly"), ended_cleanly, QStringLiteral("(1 = yes)"),
                 ended_cleanly ? QString() : run_.end_report());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (test::build_dir().isEmpty()) {
        report_missing(QStringLiteral("long_dictation"),
                       QStringLiteral("VANTRI_BUILD_DIR is not set (run scripts/bench)"));
        return 1;
    }
    Session session;
    return session.run();
}
