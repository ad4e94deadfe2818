// The whole program against hostile services: every row of the hostile table (every outside call
// against every fault) runs the real program against stand-ins that commit the fault, and checks
// what the user gets: the failure's log line, no crash, no hang past the call's time-outs, memory
// in bounds, and the next good sentence heard whole on the recorded sink (or, where the failure is
// the last resort's, "Uncaught exception" and status 1).
//
// The rows run at once, a few programs at a time, each against stand-ins of its own; only the
// sentences that are to be heard take turns at the speakers, and at the end every sound on the
// sink must be one of them. Recognition rows switch the microphone on, and are heard on the other
// output. Rows of a call made at start-up start a program each; rows of a call made in a session
// share one program per call, row after row (but for those that wait out the call's long
// time-outs: each has a program of its own, so that the waits overlap).

#include "hostile_table.h"
#include "mic_feed.h"
#include "program_run.h"
#include "sink_devices.h"
#include "sink_recorder.h"
#include "x11_windows.h"

#include "tests/standin/mp3_check.h"
#include "tools/standin/standin_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QWaitCondition>

// Xlib's own header defines names (None, Status) that clash with ours; this is all it is needed for.
extern "C" int XInitThreads(void);

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

using namespace vantri::test;
using namespace vantri::test::hostile;
using vantri::standin::ConnectionScript;
using vantri::standin::EdgeTurnFault;
using vantri::standin::ReplyScript;
using vantri::standin::Route;
using vantri::standin::SpeechConnectionFault;
using vantri::standin::StandinServer;

namespace {

// ---- Limits of the suite ----

// Programs running at once (each with stand-ins of its own).
constexpr int PROGRAMS_AT_ONCE = 6;
// A row of a session that waits this long or less for its call to fail stays in the session.
constexpr int SHORT_WAIT_MS = 10000;
// Added to every time limit of the program's: a loaded machine is slow, never the program late.
constexpr int SLACK_MS = 20000;
// A stall or a trickle must not end the call much before its wait is up.
constexpr int EARLY_MS = 1000;
// How much more memory than a clean run a row may take at its peak: the largest reply body the
// program may hold is 16 MB, and a 50 MB or endless one held whole would go far past this. A
// program past the emergency mark is stopped at once, so that a runaway cannot take the machine
// down. (The sanitizer keeps freed memory for a while, and takes more of it.)
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 MEMORY_ALLOWANCE_KB = 400 * 1024;
constexpr qint64 MEMORY_EMERGENCY_KB = 4LL * 1024 * 1024;
#else
constexpr qint64 MEMORY_ALLOWANCE_KB = 40 * 1024;
constexpr qint64 MEMORY_EMERGENCY_KB = 1024 * 1024;
#endif

// The sentence that must be heard after each failure, and the one that meets the fault.
constexpr char GOOD_SENTENCE[] = "Next, please.";
constexpr char FAULT_SENTENCE[] = "This one meets a broken service.";
// Word gaps of the synthetic voices are shorter than this: one sentence is one stretch of sound.
constexpr int BRIDGE_MS = 400;
// The sound heard against the sound in the file: the decoder's and the sink's edges take a little.
constexpr int HEARD_SHORTER_MS = 600;
constexpr int HEARD_LONGER_MS = 300;
constexpr int SOUND_WAIT_MS = 20000;
constexpr int POLL_MS = 50;

// The service list's place in the tab order, back from the input line (mic, Help, Auto, voices).
constexpr int TABS_FROM_INPUT_TO_SERVICES = 5;

// What is said into the microphone once the client has connected again, and the phrase the
// stand-in makes of it.
constexpr char SAID_AFTER_RECONNECT[] = "Can you still hear me?";
constexpr char PHRASE_AFTER_RECONNECT[] = "Heard after the reconnect.";
constexpr char MIC_ON_LINE[] = " INFO Mic toggled ON";
constexpr char MIC_OFF_LINE[] = " INFO Mic toggled OFF";
constexpr int PHRASE_WAIT_MS = 20000;
// Recognition rows are heard on the other output, chosen in Help & Settings, so that their
// sentences need not wait for the others' at the speakers.
constexpr char DIALOG_TITLE[] = "Help & Settings";
constexpr int TABS_FROM_INPUT_TO_HELP = 2;
// A window just mapped takes a moment before it handles keys; a key it missed is pressed again.
constexpr int SETTLE_MS = 500;
constexpr int DISMISS_PAUSE_MS = 250;
constexpr int DISMISS_ATTEMPTS = 20;

// Warnings of this test bed, not of a service: no Secret Service runs here, and the programs that
// run at once on one X server take Ctrl+Tab from each other.
const QStringList TEST_BED_WARNINGS = {QStringLiteral("WARNING Secret Service not available"),
                                       QStringLiteral("WARNING Another program holds the hotkey 'ctrl+tab'")};

// ---- Processes and files ----

bool xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Typed straight into the window: whichever window has the focus, the keys reach this one.
bool type_into(unsigned long window, const QString& text) {
    const QString id = QString::number(window);
    return xdotool({QStringLiteral("type"), QStringLiteral("--window"), id, QStringLiteral("--delay"),
                    QStringLiteral("10"), text}) &&
           xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Return")});
}

bool press(unsigned long window, const QString& keys) {
    return xdotool({QStringLiteral("key"), QStringLiteral("--window"), QString::number(window),
                    QStringLiteral("--delay"), QStringLiteral("50"), keys});
}

struct Memory {
    qint64 rss_kb = 0;
    qint64 peak_kb = 0; // VmHWM: the highest the resident size has been
};

std::optional<Memory> memory_of(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    Memory memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            memory.rss_kb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        else if (line.startsWith("VmHWM:"))
            memory.peak_kb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    if (memory.peak_kb == 0)
        return std::nullopt;
    return memory;
}

// The log's WARNING and ERROR lines as "LEVEL message", without the time; this machine's own
// warning left out. Lines of a stack trace carry no time and are left out too.
QStringList warnings_and_errors(const QString& log) {
    QStringList found;
    for (const QString& line : log.split(QStringLiteral("\r\n"))) {
        if (line.size() < 24 || line[4] != u'-' || line[19] != u',')
            continue;
        const QString rest = line.mid(24);
        if (rest.startsWith(QLatin1String("INFO ")) ||
            std::any_of(TEST_BED_WARNINGS.begin(), TEST_BED_WARNINGS.end(),
                        [&](const QString& warning) { return rest.startsWith(warning); }))
            continue;
        found << rest;
    }
    return found;
}

// Start-up waits for its calls on the GUI thread, before the window is shown, as designed: a call
// that waits longer than the watchdog's stall is also reported by the watchdog, with where the
// thread waits. That line is not a fault of the row; any later stall still is. Naming the frames
// of that stack reads the program's debug information, once: memory the row may take besides.
const QString WATCHDOG_LINE = QStringLiteral("ERROR The GUI thread's event loop has made no progress for");
constexpr qint64 WATCHDOG_REPORT_KB = 64 * 1024;

QStringList start_up_warnings_and_errors(const QString& log, bool* watchdog_reported) {
    QStringList found = warnings_and_errors(log);
    *watchdog_reported = !found.isEmpty() && found.first().startsWith(WATCHDOG_LINE);
    if (*watchdog_reported)
        found.removeFirst();
    return found;
}

// The length of an MP3's sound, from its frames.
qint64 mp3_duration_ms(const QByteArray& data) {
    const vantri::standin::test::Mp3Scan scan = vantri::standin::test::scan_mp3(data);
    if (scan.frames == 0 || scan.sample_rate == 0)
        return -1;
    const int samples_per_frame = scan.sample_rate >= 32000 ? 1152 : 576; // MPEG-1, or MPEG-2 and 2.5
    return qint64(scan.frames) * samples_per_frame * 1000 / scan.sample_rate;
}

// A port that refuses connections: bound, never listening, and nobody else's while it is held.
class RefusingPort {
public:
    RefusingPort() { socket_.bind(QHostAddress::LocalHost, 0); }
    quint16 port() const { return socket_.localPort(); }

private:
    QTcpSocket socket_;
};

// ---- The speakers: one sentence at a time, and a record of every time one was to be heard ----

class Speakers {
public:
    explicit Speakers(SinkRecorder& recorder) : recorder_(recorder) {}

    // Runs the body alone on the speakers; its stretch of the recording is one to be heard.
    template <typename Body> auto alone(Body body) {
        QMutexLocker lock(&mutex_);
        const qint64 from = recorder_.recorded_ms();
        auto result = body(recorder_, from);
        windows_.append({from, recorder_.recorded_ms()});
        return result;
    }

    // The sound of the whole recording that fell outside every stretch that was to be heard.
    QList<SoundSegment> unexplained() {
        QMutexLocker lock(&mutex_);
        QList<SoundSegment> stray;
        for (const SoundSegment& segment : recorder_.segments(BRIDGE_MS)) {
            const bool inside =
                std::any_of(windows_.begin(), windows_.end(), [&](const QPair<qint64, qint64>& w) {
                    return segment.begin_ms >= w.first &&
                           segment.end_ms <= w.second + SinkRecorder::WINDOW_MS;
                });
            if (!inside)
                stray.append(segment);
        }
        return stray;
    }

private:
    SinkRecorder& recorder_;
    QMutex mutex_;
    QList<QPair<qint64, qint64>> windows_;
};

// ---- The microphone: every program with dictation on hears what is said into it ----

class Microphone {
public:
    bool prepare(QString* error) {
        wav_ = feed_.speech_file(QString::fromLatin1(SAID_AFTER_RECONNECT), error);
        return !wav_.isEmpty();
    }
    // Says the sentence, alone at the microphone, and returns once it has been said.
    bool say(QString* error) {
        QMutexLocker lock(&mutex_);
        return feed_.play(wav_, error);
    }

private:
    QMutex mutex_;
    MicFeed feed_;
    QString wav_;
};

// ---- Faults on the stand-ins ----

// A reply cut, stalled or reset after this many bytes of its body: every body is longer.
constexpr qint64 BODY_BYTES_BEFORE_FAULT = 20;
constexpr int STALL_MS = 10 * 60 * 1000;
constexpr qint64 HUGE_BODY_BYTES = 50LL * 1024 * 1024;

struct FaultSetup {
    std::optional<ReplyScript> reply;
    std::optional<EdgeTurnFault> turn;
    std::optional<ConnectionScript> connection; // every recognition connection's
    bool refuse = false;
};

// Recognition faults on an open connection, in place of its first message; the others are the
// upgrade's, an HTTP reply's (a stall or a trickle in its head).
std::optional<SpeechConnectionFault> connection_fault(Fault fault) {
    switch (fault) {
    case Fault::Garbage:
        return SpeechConnectionFault::Garbage;
    case Fault::CutShort:
        return SpeechConnectionFault::CutShort;
    case Fault::ResetMidStream:
        return SpeechConnectionFault::ResetMidFrame;
    case Fault::Huge:
        return SpeechConnectionFault::HugeMessage;
    case Fault::Endless:
        return SpeechConnectionFault::EndlessMessage;
    default:
        return std::nullopt;
    }
}

FaultSetup fault_setup(Call call, Fault fault) {
    FaultSetup setup;
    if (call == Call::Recognition) {
        if (const std::optional<SpeechConnectionFault> broken = connection_fault(fault)) {
            setup.connection.emplace();
            setup.connection->fault = *broken;
            return setup;
        }
    }
    ReplyScript script;
    const bool websocket = call == Call::EdgeSynthesis;
    switch (fault) {
    case Fault::Refused:
        setup.refuse = true;
        return setup;
    case Fault::Forbidden:
        script.status = 403;
        break;
    case Fault::ServerError:
        script.status = 500;
        break;
    case Fault::Garbage:
        if (websocket)
            setup.turn = EdgeTurnFault::GarbageFrame;
        script.garbage = true;
        break;
    case Fault::CutShort:
        if (websocket)
            setup.turn = EdgeTurnFault::CloseBeforeTurnEnd;
        script.close_after_body_bytes = BODY_BYTES_BEFORE_FAULT;
        break;
    case Fault::Stall:
        if (websocket)
            setup.turn = EdgeTurnFault::SilenceAfterAudio;
        script.piece_bytes = BODY_BYTES_BEFORE_FAULT;
        script.chunk_delay_ms = STALL_MS;
        break;
    case Fault::ResetMidStream:
        if (websocket)
            setup.turn = EdgeTurnFault::ResetMidFrame;
        script.reset_after_body_bytes = BODY_BYTES_BEFORE_FAULT;
        break;
    case Fault::Huge:
        if (websocket)
            setup.turn = EdgeTurnFault::HugeAudio;
        script.pad_to_bytes = HUGE_BODY_BYTES;
        break;
    case Fault::Endless:
        if (websocket)
            setup.turn = EdgeTurnFault::EndlessAudio;
        script.endless = true;
        break;
    case Fault::Trickle:
        if (websocket)
            setup.turn = EdgeTurnFault::Trickle;
        script.piece_bytes = 1;
        script.chunk_delay_ms = 1000;
        break;
    }
    if (!setup.turn)
        setup.reply = script;
    return setup;
}

void apply(StandinServer& server, Route route, const FaultSetup& setup) {
    if (setup.refuse)
        server.refuse_connections();
    if (setup.reply)
        server.set_route_default(route, setup.reply);
    if (setup.turn)
        server.set_edge_turn_default(*setup.turn);
    if (setup.connection)
        server.speech().set_connection_default(*setup.connection);
}

void clear(StandinServer& server, Route route) {
    server.accept_connections();
    server.set_route_default(route, std::nullopt);
    server.set_edge_turn_default(EdgeTurnFault::None);
    server.speech().set_connection_default(std::nullopt);
}

// ---- Results ----

struct RowResult {
    bool done = false;
    QStringList problems;
    QString diagnosis; // the program's log and the stand-in's record, when something went wrong
    QString summary;   // how long the call took to give up, the memory, what was heard
    // Rows of calls at start-up, measured once every program has run:
    qint64 gave_up_ms = 0;
    qint64 peak_kb = 0; // the program's memory at its peak, up to its window or its end
    bool watchdog_reported = false;
    QString outcome; // what was heard, or how the program ended
};

RowResult row_result(const QStringList& problems, const QString& diagnosis, const QString& summary = {}) {
    RowResult result;
    result.problems = problems;
    result.diagnosis = diagnosis;
    result.summary = summary;
    return result;
}

QString summary_of(qint64 gave_up_ms, qint64 peak_kb, qint64 reference_kb, const QString& heard) {
    return QStringLiteral("gave up after %1 s; memory peak %2 MB (%3%4 MB)%5")
        .arg(gave_up_ms / 1000.0, 0, 'f', 1)
        .arg(peak_kb / 1024.0, 0, 'f', 1)
        .arg(peak_kb >= reference_kb ? QStringLiteral("+") : QString())
        .arg((peak_kb - reference_kb) / 1024.0, 0, 'f', 1)
        .arg(heard.isEmpty() ? QString() : QStringLiteral("; ") + heard);
}

class Results {
public:
    void finish(const QString& row, const RowResult& result) {
        QMutexLocker lock(&mutex_);
        results_.insert(row, result);
        results_[row].done = true;
        changed_.wakeAll();
    }
    RowResult wait(const QString& row) {
        QMutexLocker lock(&mutex_);
        while (!results_.value(row).done)
            changed_.wait(&mutex_);
        return results_.value(row);
    }

private:
    QMutex mutex_;
    QWaitCondition changed_;
    QHash<QString, RowResult> results_;
};

// The peak memory of a clean program at its window, for the rows to be measured against: the
// first session's, which starts before any row's program.
class Reference {
public:
    void set(qint64 peak_kb) {
        QMutexLocker lock(&mutex_);
        if (!settled_)
            peak_kb_ = peak_kb;
        settled_ = true;
        known_.wakeAll();
    }
    // Nothing when there is no clean run to measure against.
    std::optional<qint64> wait() {
        QMutexLocker lock(&mutex_);
        while (!settled_)
            known_.wait(&mutex_);
        return peak_kb_ > 0 ? std::optional<qint64>(peak_kb_) : std::nullopt;
    }

private:
    QMutex mutex_;
    QWaitCondition known_;
    bool settled_ = false;
    qint64 peak_kb_ = 0;
};

// ---- One program against its own stand-ins ----

class Session {
public:
    Session(Speakers& speakers, QStringList& problems) : speakers_(speakers), problems_(problems) {}
    ~Session() {
        if (run_.process().state() != QProcess::NotRunning) {
            run_.process().kill();
            run_.process().waitForFinished(5000);
        }
    }

    StandinServer& server() { return server_; }
    ProgramRun& run() { return run_; }
    unsigned long window() const { return window_; }
    qint64 pid() const { return pid_; }
    Memory memory() const { return memory_; }
    QString heard() const { return heard_; }

    bool start_server() {
        if (!server_.start_in_thread(0)) {
            problems_ << QStringLiteral("the stand-in did not start: ") + server_.error_text();
            return false;
        }
        return true;
    }

    // The output device the program is to use once Help & Settings has been opened.
    void store_output_device(const QString& description) { output_device_ = description; }

    // The program with a stored token, pointed at the stand-ins (one address may be replaced).
    void start_program(const QString& variable = {}, const QString& value = {}) {
        const QString base = server_.base_url().toString();
        run_.environment().insert(QStringLiteral("VANTRI_KEY_SERVICE_URL"),
                                  base + QStringLiteral("/get-keys"));
        run_.environment().insert(QStringLiteral("VANTRI_EDGE_TTS_BASE"), base);
        run_.environment().insert(QStringLiteral("VANTRI_ELEVENLABS_API_BASE"), base);
        run_.environment().insert(QStringLiteral("VANTRI_SPEECH_ENDPOINT"),
                                  server_.speech_endpoint().toString());
        if (!variable.isEmpty())
            run_.environment().insert(variable, value);
        QFile config(run_.home() + QStringLiteral("/.vantri_config.json"));
        if (config.open(QIODevice::WriteOnly))
            config.write(output_device_.isEmpty() ? QByteArray("{\"token\": \"demo-token\"}")
                                                  : "{\"token\": \"demo-token\", \"output_device_name\": \"" +
                                                        output_device_.toUtf8() + "\"}");
        config.close();
        run_.start();
        pid_ = run_.process().processId();
    }

    // Polls until done() holds, the program ends or the time is up; keeps an eye on its memory.
    // False when the time ran out or the memory ran away.
    bool watch(int timeout_ms, const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (const auto now = memory_of(pid_)) {
                memory_.peak_kb = std::max(memory_.peak_kb, now->peak_kb);
                memory_.rss_kb = now->rss_kb;
                if (now->rss_kb > MEMORY_EMERGENCY_KB) {
                    problems_
                        << QStringLiteral("the program's memory ran away (%1 kB); stopped").arg(now->rss_kb);
                    run_.process().kill();
                    return false;
                }
            }
            if (done())
                return true;
            run_.standard_error(); // keeps the pipe from filling
            if (run_.process().state() == QProcess::NotRunning || clock.elapsed() > timeout_ms)
                return done();
            run_.process().waitForFinished(POLL_MS);
        }
    }

    bool running() { return run_.process().state() != QProcess::NotRunning; }

    // Waits for the overlay (or the program's end).
    bool wait_for_window(int timeout_ms) {
        const bool shown = watch(timeout_ms, [this] {
            const auto found = find_window(QStringLiteral("Vantri"), pid_);
            if (found)
                window_ = found->id;
            return found.has_value();
        });
        return shown;
    }

    int log_count(const char* line) const { return int(run_.log_text().count(QLatin1String(line))); }

    // The microphone button, along the tab order from the input line and back.
    bool toggle_microphone() {
        return press(window_, QStringLiteral("shift+Tab")) && press(window_, QStringLiteral("space")) &&
               press(window_, QStringLiteral("Tab"));
    }
    // The button is on when it was switched on once more than off.
    bool microphone_on() const { return log_count(MIC_ON_LINE) == log_count(MIC_OFF_LINE) + 1; }

    // The text of the last sentence the program had synthesized, from the stand-in's record.
    QString last_synthesized() const {
        QString text;
        for (const auto& message : server_.edge_messages()) {
            const QString data = QString::fromUtf8(message.data);
            const qsizetype open = data.indexOf(QLatin1String("<prosody"));
            if (open < 0)
                continue;
            const qsizetype start = data.indexOf(u'>', open) + 1;
            text = data.mid(start, data.indexOf(QLatin1String("</prosody>"), start) - start);
        }
        return text;
    }

    // The WARNING and ERROR lines the log gained since the mark.
    QStringList new_lines() const { return warnings_and_errors(run_.log_text()).mid(mark_); }
    void mark_log() { mark_ = warnings_and_errors(run_.log_text()).size(); }

    // Types the good sentence and listens to it, alone on the speakers: one utterance, as long as
    // the sound in its file.
    bool speak_and_hear() {
        return speakers_.alone([this](SinkRecorder& recorder, qint64 from) {
            const QStringList before = QDir(run_.audio_dir()).entryList({QStringLiteral("tts_*.mp3")});
            if (!type_into(window_, QString::fromLatin1(GOOD_SENTENCE))) {
                problems_ << QStringLiteral("could not type the good sentence");
                return false;
            }
            QList<SoundSegment> heard;
            QByteArray audio;
            const auto new_segments = [&] {
                QList<SoundSegment> found;
                for (const SoundSegment& segment : recorder.segments(BRIDGE_MS))
                    if (segment.begin_ms >= from)
                        found.append(segment);
                return found;
            };
            // The sound begins; the file it comes from is complete by then, and not yet deleted.
            if (!watch(SOUND_WAIT_MS, [&] {
                    heard = new_segments();
                    return !heard.isEmpty();
                })) {
                problems_ << QStringLiteral("the good sentence was not heard; %1")
                                 .arg(recorder.describe(BRIDGE_MS));
                return false;
            }
            for (const QString& name : QDir(run_.audio_dir()).entryList({QStringLiteral("tts_*.mp3")})) {
                if (before.contains(name))
                    continue;
                QFile file(QDir(run_.audio_dir()).filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    audio = file.readAll();
            }
            const qint64 length = mp3_duration_ms(audio);
            if (length <= 0) {
                problems_ << QStringLiteral("the good sentence's file was not found while it played");
                return false;
            }
            // Until it has ended: the file's length past its start, and a stretch of silence.
            watch(length + SOUND_WAIT_MS, [&] {
                heard = new_segments();
                return recorder.recorded_ms() > heard.first().begin_ms + length + BRIDGE_MS &&
                       recorder.recorded_ms() > heard.last().end_ms + BRIDGE_MS;
            });
            heard = new_segments();
            const qint64 span = heard.last().end_ms - heard.first().begin_ms;
            if (heard.size() != 1 || span < length - HEARD_SHORTER_MS || span > length + HEARD_LONGER_MS) {
                problems_
                    << QStringLiteral("the good sentence (%1 ms in its file) was heard as %2")
                           .arg(length)
                           .arg(
                               recorder.describe(BRIDGE_MS).section(QLatin1Char('['), 1).section(u']', 0, 0));
                return false;
            }
            heard_ = QStringLiteral("heard %1 ms of a %2 ms file").arg(span).arg(length);
            return true;
        });
    }

    // Closes the window: the program must end cleanly.
    void close() {
        if (!running()) {
            problems_ << QStringLiteral("the program ended by itself: %1").arg(run_.end_report());
            return;
        }
        request_close(window_);
        if (!run_.wait_for_exit(15000))
            problems_ << QStringLiteral("the program did not end after its window was closed");
        else if (!run_.ended_cleanly())
            problems_ << QStringLiteral("the program did not end cleanly: %1").arg(run_.end_report());
    }

    QString diagnosis() {
        QStringList requests;
        for (const auto& frame : server_.speech().frames()) {
            if (frame.kind == vantri::standin::SpeechFrame::Kind::Binary && frame.content_type.isEmpty())
                continue; // audio
            requests << QStringLiteral("speech %1 %2 %3 %4 %5")
                            .arg(frame.connection)
                            .arg(frame.from_client ? QStringLiteral("->") : QStringLiteral("<-"))
                            .arg(QString::fromLatin1(frame.path))
                            .arg(frame.close_code)
                            .arg(QString::fromUtf8(frame.note));
        }
        for (const auto& request : server_.requests())
            requests << QStringLiteral("%1 %2 %3 %4")
                            .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.path))
                            .arg(request.status)
                            .arg(QString::fromUtf8(request.note));
        return QStringLiteral("\n--- log:\n%1--- standard error (end):\n%2\n--- stand-in:\n%3")
            .arg(run_.log_text(), run_.standard_error().right(3000), requests.join(u'\n'));
    }

private:
    Speakers& speakers_;
    QStringList& problems_;
    StandinServer server_;
    ProgramRun run_;
    qint64 pid_ = 0;
    unsigned long window_ = 0;
    Memory memory_;
    qsizetype mark_ = 0;
    QString heard_;
    QString output_device_;
};

QStringList expected_lines(const Row& row, const QString& url, const QString& base) {
    QStringList lines;
    for (QString line : row.lines)
        lines << line.replace(QStringLiteral("{url}"), url).replace(QStringLiteral("{base}"), base);
    return lines;
}

QString address_of(Call call, quint16 port) {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(profile_of(call).place));
}

// Checks how long the call took to give up: within its limits, and not before its wait for data
// was up where the fault keeps that wait going.
void check_time(const Row& row, qint64 elapsed_ms, qint64 extra_ms, QStringList& problems) {
    const CallProfile& call = profile_of(row.call);
    if (elapsed_ms > call.give_up_ms + extra_ms + SLACK_MS)
        problems << QStringLiteral("the call took %1 ms to give up, more than its %2 ms")
                        .arg(elapsed_ms)
                        .arg(call.give_up_ms);
    const bool waits = row.fault == Fault::Stall || row.fault == Fault::Trickle;
    if (waits && elapsed_ms < call.data_wait_ms - EARLY_MS)
        problems << QStringLiteral("the call gave up after %1 ms, before its wait of %2 ms was up")
                        .arg(elapsed_ms)
                        .arg(call.data_wait_ms);
}

void check_memory(qint64 peak_kb, std::optional<qint64> reference, QStringList& problems) {
    if (!reference) {
        problems << QStringLiteral("no clean run to measure the memory against");
        return;
    }
    const qint64 reference_kb = *reference;
    if (peak_kb > reference_kb + MEMORY_ALLOWANCE_KB)
        problems << QStringLiteral("the program's memory peaked at %1 kB, a clean run's at %2 kB")
                        .arg(peak_kb)
                        .arg(reference_kb);
}

// A row of a call made at start-up: a program of its own.
RowResult run_start_up_row(const Row& row, Speakers& speakers) {
    RowResult result;
    Session session(speakers, result.problems);
    if (!session.start_server())
        return result;
    const CallProfile& call = profile_of(row.call);
    const FaultSetup setup = fault_setup(row.call, row.fault);
    RefusingPort refusing;
    QString variable, value;
    quint16 port = session.server().port();
    if (setup.refuse) {
        port = refusing.port();
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        if (row.call == Call::KeyService) {
            variable = QStringLiteral("VANTRI_KEY_SERVICE_URL");
            value = base + QStringLiteral("/get-keys");
        } else {
            variable = row.call == Call::EdgeVoices ? QStringLiteral("VANTRI_EDGE_TTS_BASE")
                                                    : QStringLiteral("VANTRI_ELEVENLABS_API_BASE");
            value = base;
        }
    } else {
        apply(session.server(), call.route, setup);
    }
    const QStringList expected =
        expected_lines(row, address_of(row.call, port), session.server().base_url().toString());

    QElapsedTimer clock;
    clock.start();
    session.start_program(variable, value);
    // A start takes a few seconds on a loaded machine, besides the call.
    constexpr int START_MS = 10000;
    if (row.outcome == Outcome::LastResort) {
        session.watch(call.give_up_ms + START_MS + SLACK_MS, [&] { return !session.running(); });
        if (session.running()) {
            result.problems << QStringLiteral("the program did not end");
        } else if (session.run().crashed() || session.run().exit_code() != 1) {
            result.problems << QStringLiteral("the program should have ended with status 1: %1")
                                   .arg(session.run().end_report());
        }
        const qint64 gave_up_ms = clock.elapsed();
        check_time(row, gave_up_ms, START_MS, result.problems);
        const QStringList lines =
            start_up_warnings_and_errors(session.run().log_text(), &result.watchdog_reported);
        if (lines.value(0) != expected.value(0) || lines.size() != 1)
            result.problems << QStringLiteral("the log's warnings and errors were\n  %1\nnot\n  %2")
                                   .arg(lines.join(QStringLiteral("\n  ")),
                                        expected.join(QStringLiteral("\n  ")));
        if (!session.run().standard_error().contains(expected.value(0).mid(6)))
            result.problems << QStringLiteral("the last resort's line did not reach standard error");
        result.gave_up_ms = gave_up_ms;
        result.peak_kb = session.memory().peak_kb;
        result.outcome = QStringLiteral("ended with status %1").arg(session.run().exit_code());
    } else {
        if (!session.wait_for_window(call.give_up_ms + START_MS + SLACK_MS)) {
            result.problems << QStringLiteral("no window: %1")
                                   .arg(session.running() ? QStringLiteral("still starting")
                                                          : session.run().end_report());
        } else {
            const qint64 gave_up_ms = clock.elapsed();
            check_time(row, gave_up_ms, START_MS, result.problems);
            const QStringList lines =
                start_up_warnings_and_errors(session.run().log_text(), &result.watchdog_reported);
            if (lines != expected)
                result.problems << QStringLiteral("the log's warnings and errors were\n  %1\nnot\n  %2")
                                       .arg(lines.join(QStringLiteral("\n  ")),
                                            expected.join(QStringLiteral("\n  ")));
            result.gave_up_ms = gave_up_ms;
            result.peak_kb = session.memory().peak_kb;
            session.speak_and_hear();
            session.close();
            result.outcome = session.heard();
        }
    }
    if (!result.problems.isEmpty())
        result.diagnosis = session.diagnosis();
    return result;
}

// A key whose press opened or closed a window. xdotool presses a key on the window that has the
// focus through the X server's own keyboard, but sends the release to the window it was given: with
// the focus gone elsewhere in between, the key would stay down for every later suite.
void release(const QString& key) {
    xdotool({QStringLiteral("keyup"), key});
}

// Presses Escape on a dialog until it is gone: a key sent before it was ready is lost.
bool dismiss(const X11Window& dialog, Session& session) {
    for (int attempt = 0; attempt < DISMISS_ATTEMPTS; ++attempt) {
        QThread::msleep(attempt == 0 ? SETTLE_MS : DISMISS_PAUSE_MS);
        press(dialog.id, QStringLiteral("Escape"));
        const bool gone =
            session.watch(DISMISS_PAUSE_MS, [&] { return !find_window(dialog.title, session.pid()); });
        release(QStringLiteral("Escape"));
        if (gone)
            return true;
    }
    return false;
}

// How a session readies itself for its call, once the window is there; what went wrong, if anything.
QString prepare_for(Call call, Session& session) {
    switch (call) {
    case Call::Recognition: {
        // Help & Settings, opened and closed: the output stored is taken up, and the focus goes
        // back to the Help button (from there, two steps forward to the input line).
        for (int i = 0; i < TABS_FROM_INPUT_TO_HELP; ++i)
            press(session.window(), QStringLiteral("shift+Tab"));
        press(session.window(), QStringLiteral("space"));
        std::optional<X11Window> dialog;
        if (!session.watch(SOUND_WAIT_MS, [&] {
                dialog = find_window(QString::fromLatin1(DIALOG_TITLE), session.pid());
                return dialog.has_value();
            })) {
            release(QStringLiteral("space"));
            return QStringLiteral("Help & Settings did not open");
        }
        release(QStringLiteral("space"));
        const QString applied =
            QStringLiteral(" INFO Output device set to: ") + QLatin1String(HEADSET_DESCRIPTION);
        if (!session.watch(SOUND_WAIT_MS, [&] { return session.run().log_text().contains(applied); }))
            return QStringLiteral("Help & Settings did not apply the stored output");
        if (!dismiss(*dialog, session))
            return QStringLiteral("Help & Settings did not close");
        for (int i = 0; i < TABS_FROM_INPUT_TO_HELP; ++i)
            press(session.window(), QStringLiteral("Tab"));
        return {};
    }
    case Call::ElevenSynthesis:
        // The service list, along the tab order from the input line: one item down, and back.
        for (int i = 0; i < TABS_FROM_INPUT_TO_SERVICES; ++i)
            press(session.window(), QStringLiteral("shift+Tab"));
        press(session.window(), QStringLiteral("Down"));
        for (int i = 0; i < TABS_FROM_INPUT_TO_SERVICES; ++i)
            press(session.window(), QStringLiteral("Tab"));
        return {};
    default:
        return {};
    }
}

// What the user does that makes the call.
bool make_the_call(Call call, Session& session) {
    switch (call) {
    case Call::EdgeSynthesis:
    case Call::ElevenSynthesis:
        return type_into(session.window(), QString::fromLatin1(FAULT_SENTENCE));
    case Call::Recognition:
        return session.toggle_microphone();
    default:
        return false;
    }
}

// After a recognition has been canceled: the microphone button is still on, and a press switches
// it off. Where the client connects again by design, the fault met on one connection costs no
// phrase: what is said next reaches the input line.
void after_recognition(const Row& row, Session& session, Microphone& microphone, QStringList& problems) {
    const auto switched = [&](bool on) {
        if (!session.toggle_microphone()) {
            problems << QStringLiteral("could not press the microphone button");
            return false;
        }
        if (!session.watch(PHRASE_WAIT_MS, [&] { return session.microphone_on() == on; })) {
            problems << QStringLiteral("the microphone did not switch %1")
                            .arg(on ? QStringLiteral("on") : QStringLiteral("off"));
            return false;
        }
        if (!on && !session.watch(PHRASE_WAIT_MS, [&] { return microphone_streams(session.pid()) == 0; })) {
            problems << QStringLiteral("the program still records from the microphone it switched off");
            return false;
        }
        return true;
    };
    if (!session.microphone_on()) {
        problems << QStringLiteral("the cancellation switched the microphone off");
        return;
    }
    if (!switched(false) || !row.reconnects)
        return;

    StandinServer& server = session.server();
    const FaultSetup setup = fault_setup(row.call, row.fault);
    server.speech().script_connections({*setup.connection});
    server.speech().script_phrases({{"Success", QString::fromLatin1(PHRASE_AFTER_RECONNECT)}});
    const qint64 since_us = vantri::standin::now_us();
    if (!switched(true))
        return;
    // The first connection meets the fault; the next one begins its turn.
    const bool again = server.speech().wait_for(
        [&](const QList<vantri::standin::SpeechFrame>& frames) {
            return std::any_of(frames.begin(), frames.end(), [&](const vantri::standin::SpeechFrame& f) {
                return !f.from_client && f.path == "turn.start" && f.time_us >= since_us;
            });
        },
        PHRASE_WAIT_MS);
    if (!again) {
        problems << QStringLiteral("the client did not connect again");
        return;
    }
    QString error;
    if (!microphone.say(&error)) {
        problems << error;
        return;
    }
    const QString recognized =
        QStringLiteral(" INFO Azure STT recognized: ") + QLatin1String(PHRASE_AFTER_RECONNECT);
    if (!session.watch(PHRASE_WAIT_MS, [&] { return session.run().log_text().contains(recognized); }))
        problems << QStringLiteral("the phrase said after the reconnect was not recognized");
    switched(false);
}

// The rows of a call made in a session: one program serves them all, one after another.
void run_session_rows(Call call_id, const QList<Row>& rows, Speakers& speakers, Microphone& microphone,
                      Reference& reference, Results& results) {
    QStringList problems;
    Session session(speakers, problems);
    const auto fail_all = [&](const QString& why) {
        reference.set(0);
        for (const Row& row : rows)
            results.finish(row.name(), row_result(problems + QStringList{why}, session.diagnosis()));
    };
    if (!session.start_server())
        return fail_all(QStringLiteral("no stand-in"));
    const CallProfile& call = profile_of(call_id);
    if (call_id == Call::Recognition)
        session.store_output_device(QString::fromLatin1(HEADSET_DESCRIPTION));
    session.start_program();
    if (!session.wait_for_window(30000))
        return fail_all(QStringLiteral("no window"));
    reference.set(session.memory().peak_kb);
    if (const QString unready = prepare_for(call_id, session); !unready.isEmpty())
        return fail_all(unready);
    const QString url = address_of(call_id, session.server().port());

    for (qsizetype index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        problems.clear();
        const qint64 peak_before = session.memory().peak_kb;
        session.mark_log();
        const QStringList expected = expected_lines(row, url, session.server().base_url().toString());
        apply(session.server(), call.route, fault_setup(call_id, row.fault));
        QElapsedTimer clock;
        clock.start();
        if (!make_the_call(call_id, session))
            problems << QStringLiteral("could not make the call");
        const bool logged = session.watch(call.give_up_ms + SLACK_MS,
                                          [&] { return session.new_lines().size() >= expected.size(); });
        const qint64 elapsed = clock.elapsed();
        clear(session.server(), call.route);
        if (!session.running()) {
            problems << QStringLiteral("the program ended: %1").arg(session.run().end_report());
        } else {
            if (!logged)
                problems << QStringLiteral("the failure was not logged in time");
            check_time(row, elapsed, 0, problems);
            // Lines that come after the expected ones belong to this row too.
            QThread::msleep(300);
            if (call_id == Call::Recognition)
                after_recognition(row, session, microphone, problems);
            if (session.new_lines() != expected)
                problems << QStringLiteral("the log's new warnings and errors were\n  %1\nnot\n  %2")
                                .arg(session.new_lines().join(QStringLiteral("\n  ")),
                                     expected.join(QStringLiteral("\n  ")));
            // A phrase recognized after the fault waits in the input line; the sentence typed
            // after it goes with it.
            const QString spoken =
                (row.reconnects ? QString::fromLatin1(PHRASE_AFTER_RECONNECT) : QString()) +
                QString::fromLatin1(GOOD_SENTENCE);
            if (session.speak_and_hear() && call_id == Call::Recognition &&
                session.last_synthesized() != spoken)
                problems << QStringLiteral("\"%1\" was spoken, not \"%2\"")
                                .arg(session.last_synthesized(), spoken);
            if (session.memory().peak_kb > peak_before + MEMORY_ALLOWANCE_KB)
                problems << QStringLiteral("the program's memory peaked at %1 kB, %2 kB before the fault")
                                .arg(session.memory().peak_kb)
                                .arg(peak_before);
        }
        const QString summary = summary_of(elapsed, session.memory().peak_kb, peak_before, session.heard());
        // The last row also sees the program out.
        if (index == rows.size() - 1 && session.running())
            session.close();
        results.finish(row.name(),
                       row_result(problems, problems.isEmpty() ? QString() : session.diagnosis(), summary));
        if (!session.running()) {
            for (const Row& rest : rows.mid(index + 1))
                results.finish(rest.name(), row_result({QStringLiteral("the program had ended")}, {}));
            return;
        }
    }
}

} // namespace

class TestHostileServicesE2E : public QObject {
    Q_OBJECT
private:
    SinkRecorder recorder_{QString::fromLatin1(SPEAKERS_SINK)};
    SinkRecorder headset_recorder_{QString::fromLatin1(HEADSET_SINK)};
    std::unique_ptr<Speakers> speakers_;
    std::unique_ptr<Speakers> headset_; // the recognition rows'
    Speakers& speakers_for(Call call) { return call == Call::Recognition ? *headset_ : *speakers_; }
    Microphone microphone_;
    Reference reference_;
    Results results_;
    QSemaphore programs_{PROGRAMS_AT_ONCE};
    QList<std::function<void()>> queued_;
    QMutex jobs_mutex_;
    QList<QThread*> jobs_;
    std::unique_ptr<QThread> launcher_;
    QElapsedTimer suite_clock_;

    // Starts the queued jobs in order, each once a program may start: the first queued are the
    // first to run, however the threads happen to be scheduled.
    void launch_all() {
        launcher_.reset(QThread::create([this] {
            for (const std::function<void()>& job : std::as_const(queued_)) {
                programs_.acquire();
                QThread* thread = QThread::create([this, job] {
                    job();
                    programs_.release();
                });
                {
                    QMutexLocker lock(&jobs_mutex_);
                    jobs_.append(thread);
                }
                thread->start();
            }
        }));
        launcher_->start();
    }

    void wait_for_all_jobs() {
        launcher_->wait();
        QMutexLocker lock(&jobs_mutex_);
        for (QThread* job : std::as_const(jobs_))
            job->wait();
    }

    // A row with a program of its own.
    void run_row_alone(const Row& row) {
        if (profile_of(row.call).at_start_up)
            results_.finish(row.name(), run_start_up_row(row, *speakers_));
        else
            run_session_rows(row.call, {row}, speakers_for(row.call), microphone_, reference_, results_);
    }

    // A start-up row's memory against a failure of the same call with no reply at all (its refused
    // row), so that only what the reply made the program hold counts; the refused row against a
    // clean run's.
    void measure_start_up_row(const Row& row, RowResult& result) {
        std::optional<qint64> reference = reference_.wait();
        if (row.fault != Fault::Refused) {
            const RowResult refused = results_.wait(Row{row.call, Fault::Refused, {}}.name());
            reference = refused.peak_kb > 0 ? std::optional<qint64>(refused.peak_kb) : std::nullopt;
        }
        if (result.peak_kb > 0)
            check_memory(result.peak_kb - (result.watchdog_reported ? WATCHDOG_REPORT_KB : 0), reference,
                         result.problems);
        result.summary = summary_of(result.gave_up_ms, result.peak_kb, reference.value_or(0), result.outcome);
    }

private slots:
    void initTestCase() {
        QVERIFY2(recorder_.start(), qPrintable(recorder_.error_text()));
        QVERIFY2(headset_recorder_.start(), qPrintable(headset_recorder_.error_text()));
        QString error;
        QVERIFY2(microphone_.prepare(&error), qPrintable(error));
        speakers_ = std::make_unique<Speakers>(recorder_);
        headset_ = std::make_unique<Speakers>(headset_recorder_);
        suite_clock_.start();
        const QList<Row> rows = hostile_rows();
        // The sessions first: they are the longest, and they measure a clean run's memory. A row
        // whose call waits out long time-outs has a program of its own, so that the waits overlap;
        // a short wait stays in its session, which takes no longer than the suite for it.
        for (const CallProfile& call : CALLS) {
            if (call.at_start_up)
                continue;
            QList<Row> shared;
            for (const Row& row : rows) {
                if (row.call != call.call)
                    continue;
                const bool waits = row.fault == Fault::Stall || row.fault == Fault::Trickle;
                if (waits && call.data_wait_ms > SHORT_WAIT_MS)
                    queued_.append([this, row] { run_row_alone(row); });
                else
                    shared.append(row);
            }
            queued_.prepend([this, call, shared] {
                run_session_rows(call.call, shared, speakers_for(call.call), microphone_, reference_,
                                 results_);
            });
        }
        for (const Row& row : rows) {
            if (profile_of(row.call).at_start_up)
                queued_.append([this, row] { run_row_alone(row); });
        }
        launch_all();
    }

    void hostile_service_data() {
        QTest::addColumn<int>("index");
        const QList<Row> rows = hostile_rows();
        for (qsizetype i = 0; i < rows.size(); ++i)
            QTest::newRow(qPrintable(rows[i].name())) << int(i);
    }

    void hostile_service() {
        QFETCH(int, index);
        const Row row = hostile_rows().at(index);
        RowResult result = results_.wait(row.name());
        if (profile_of(row.call).at_start_up)
            measure_start_up_row(row, result);
        if (!result.problems.isEmpty()) {
            // Line by line: a failure message of the test's own would be cut short.
            for (const QString& line : result.diagnosis.split(u'\n'))
                qInfo("%s", qPrintable(line));
        }
        QVERIFY2(result.problems.isEmpty(), qPrintable(result.problems.join(u'\n')));
        qInfo("%s", qPrintable(result.summary));
    }

    // Nothing but the sentences that were to be heard: no sound of a failed request, ever.
    void every_sound_was_a_sentence_to_hear() {
        wait_for_all_jobs();
        QList<SoundSegment> stray;
        QStringList times;
        for (Speakers* output : {speakers_.get(), headset_.get()})
            for (const SoundSegment& segment : output->unexplained()) {
                stray.append(segment);
                times << QStringLiteral("%1: %2-%3 ms")
                             .arg(output == headset_.get() ? QLatin1String(HEADSET_SINK)
                                                           : QLatin1String(SPEAKERS_SINK))
                             .arg(segment.begin_ms)
                             .arg(segment.end_ms);
            }
        QVERIFY2(stray.isEmpty(),
                 qPrintable(QStringLiteral("sound that was no sentence to hear: ") + times.join(u' ')));
        qInfo("all rows in %lld s", suite_clock_.elapsed() / 1000);
    }

    void cleanupTestCase() {
        wait_for_all_jobs();
        qDeleteAll(jobs_);
        recorder_.stop();
        headset_recorder_.stop();
    }
};

int main(int argc, char** argv) {
    // Windows are looked for from several threads at once, each on a display connection of its own.
    XInitThreads();
    QCoreApplication app(argc, argv);
    TestHostileServicesE2E test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hostile_services_e2e.moc"
