// A fatal signal leaves one ERROR line with its name and the stack trace in the log, and the
// process still ends by that signal: a program that raises each, or runs into the fault itself.

#include "program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace vantri::test;

class TestFatalSignals : public QObject {
    Q_OBJECT
private slots:
    void logged_then_the_default_action_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("where"); // a function the trace must name
        QTest::newRow("raised SIGSEGV")
            << QStringLiteral("raise-SIGSEGV") << SIGSEGV << QStringLiteral("probe_raise");
        QTest::newRow("raised SIGABRT")
            << QStringLiteral("raise-SIGABRT") << SIGABRT << QStringLiteral("probe_raise");
        QTest::newRow("raised SIGBUS")
            << QStringLiteral("raise-SIGBUS") << SIGBUS << QStringLiteral("probe_raise");
        QTest::newRow("raised SIGFPE")
            << QStringLiteral("raise-SIGFPE") << SIGFPE << QStringLiteral("probe_raise");
        QTest::newRow("store to a bad address")
            << QStringLiteral("bad-address") << SIGSEGV << QStringLiteral("probe_bad_address");
        QTest::newRow("abort") << QStringLiteral("abort") << SIGABRT << QStringLiteral("abort");
        QTest::newRow("past the end of a mapped file")
            << QStringLiteral("bus-error") << SIGBUS << QStringLiteral("probe_bus_error");
        // Reported from a stack of its own: the thread's stack is used up.
        QTest::newRow("stack overflow")
            << QStringLiteral("stack-overflow") << SIGSEGV << QStringLiteral("probe_recurse");
    }

    void logged_then_the_default_action() {
        QFETCH(QString, how);
        QFETCH(int, signal);
        QFETCH(QString, where);
        QTemporaryDir logs;
        QProcess probe;
        probe.start(QDir(build_dir()).filePath(QStringLiteral("tests/fatal_signal_probe")),
                    {logs.path(), how});
        QVERIFY(probe.waitForStarted(10000));
        QVERIFY2(probe.waitForFinished(60000), "the probe did not end");
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        QCOMPARE(probe.exitCode(), signal);

        QFile file(QDir(logs.path()).filePath(QStringLiteral("vantri.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(file.readAll());
        const QStringList lines = log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        const QString name = QStringLiteral("Fatal signal %1")
                                 .arg(signal == SIGSEGV   ? QStringLiteral("SIGSEGV")
                                      : signal == SIGABRT ? QStringLiteral("SIGABRT")
                                      : signal == SIGBUS  ? QStringLiteral("SIGBUS")
                                                          : QStringLiteral("SIGFPE"));
        const QStringList reports = lines.filter(QStringLiteral(" ERROR Fatal signal "));
        QVERIFY2(reports.size() == 1, qPrintable(log + err));
        QVERIFY2(reports.first().endsWith(QLatin1String(" ERROR ") + name), qPrintable(log));
        // The trace follows the line, and it shows where the fault came from.
        const QString after = log.mid(log.indexOf(name));
        QVERIFY2(after.contains(QStringLiteral("Stack trace:")), qPrintable(log));
        QVERIFY2(after.contains(where), qPrintable(log));
        // The line went to standard error as well.
        QVERIFY2(err.contains(name), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(TestFatalSignals)
#include "test_fatal_signals.moc"
