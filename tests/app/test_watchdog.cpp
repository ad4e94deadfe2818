#include "app/gui_watchdog.h"
#include "log_capture.h"
#include "program_run.h"
#include "standin_process.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>

using namespace vantri;
using namespace vantri::test;
using namespace std::chrono_literals;

namespace {

// A handler that blocks the event loop on purpose; its name must show in the stack reported.
[[gnu::noinline]] void block_the_loop_on_purpose(int ms) {
    QThread::msleep(static_cast<unsigned long>(ms));
    asm volatile("" ::: "memory"); // not a tail call: the frame stays on the stack
}

// The time of a log line ("2024-05-01 14:03:07,512 LEVEL ...").
QDateTime line_time(const QString& line) {
    return QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
}

} // namespace

class TestWatchdog : public QObject {
    Q_OBJECT
private:
    LogCapture log_;

    QStringList error_lines() const {
        QStringList lines;
        for (const QString& line : log_.text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            if (line.mid(24).startsWith(QStringLiteral("ERROR ")))
                lines << line;
        return lines;
    }

    // Blocks the loop from inside a handler it runs, and waits until the handler is done.
    void block_from_a_handler(int ms) {
        bool done = false;
        QTimer::singleShot(0, this, [&] {
            block_the_loop_on_purpose(ms);
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, ms + 10000);
    }

private slots:
    void init() { log_.mark(); }

    void stalled_loop_is_reported_once_with_its_stack() {
        const GuiWatchdog watchdog; // the program's own: 10 s
        QTest::qWait(1500);
        const QDateTime blocked_at = QDateTime::currentDateTime();
        block_from_a_handler(14000);
        const QStringList errors = error_lines();
        QVERIFY2(errors.size() == 1, qPrintable(log_.text()));
        QVERIFY2(errors[0].contains(
                     QStringLiteral(" ERROR The GUI thread's event loop has made no progress for 10 s")),
                 qPrintable(errors[0]));
        QVERIFY2(log_.text().contains(QStringLiteral("block_the_loop_on_purpose")), qPrintable(log_.text()));
        // Not before ten seconds of silence, and while the loop was still stuck.
        const qint64 after = blocked_at.msecsTo(line_time(errors[0]));
        QVERIFY2(after >= 10000 - 50 && after < 14000, qPrintable(QString::number(after)));
    }

    void each_stall_is_reported_once() {
        const GuiWatchdog watchdog(1500ms, 250ms);
        QTest::qWait(500);
        block_from_a_handler(5000);
        QCOMPARE(error_lines().size(), 1);
        QTest::qWait(1000);
        QCOMPARE(error_lines().size(), 1);
        block_from_a_handler(5000);
        QCOMPARE(error_lines().size(), 2);
    }

    void busy_loop_that_moves_on_is_not_reported() {
        // Long handlers one after another, each shorter than a stall: the loop is slow, not stuck.
        const GuiWatchdog watchdog(1500ms, 250ms);
        int left = 12;
        std::function<void()> next = [&] {
            block_the_loop_on_purpose(800);
            if (--left > 0)
                QTimer::singleShot(0, this, next);
        };
        QTimer::singleShot(0, this, next);
        QTRY_COMPARE_WITH_TIMEOUT(left, 0, 30000);
        QTest::qWait(500);
        QCOMPARE(error_lines(), QStringList());
    }

    void watching_thread_ends_with_the_watchdog() {
        QElapsedTimer clock;
        clock.start();
        {
            const GuiWatchdog watchdog;
            QTest::qWait(200);
        }
        // Joined at once, not at its next wake-up ten seconds on.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(error_lines(), QStringList());
    }

    void program_stalled_at_start_logs_where() {
        // The Edge voice list has no time-out of the program's own and is fetched on the GUI
        // thread: a list that takes 12 s freezes the starting program for as long.
        StandinProcess standin;
        QVERIFY(standin.start());
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(standin.base_url() + QStringLiteral("/_standin/faults")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(
            network.post(request, QByteArray(R"({"replies": {"edge.voices": [{"delay_ms": 12000}]}})")));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

        ProgramRun run;
        standin.point_at_me(run.environment());
        QFile config(run.home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();
        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 40000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        const QString log = run.log_text();
        QCOMPARE(log.count(QStringLiteral(" ERROR ")), 1);
        QVERIFY2(
            log.contains(QStringLiteral(" ERROR The GUI thread's event loop has made no progress for 10 s")),
            qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("fetch_edge_voices")), qPrintable(log));
        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)
#include "test_watchdog.moc"
