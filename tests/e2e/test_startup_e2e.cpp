#include "program_run.h"
#include "standin_process.h"
#include "x11_windows.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vantri::test;

class TestStartupE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;

    // A run pointed at the stand-in, with a stored token so that no prompt is shown.
    std::unique_ptr<ProgramRun> prepared_run() {
        auto run = std::make_unique<ProgramRun>();
        standin_.point_at_me(run->environment());
        QFile config(run->home() + QStringLiteral("/.vantri_config.json"));
        if (config.open(QIODevice::WriteOnly))
            config.write("{\"token\": \"demo-token\"}");
        return run;
    }

private slots:
    void initTestCase() { QVERIFY(standin_.start()); }

    void shows_the_overlay_and_closing_it_ends_with_status_zero() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        QCOMPARE(window->geometry.size(), QSize(400, 180));
        QVERIFY(window->mapped);
        QVERIFY(has_icon(window->id));
        QVERIFY(QFileInfo::exists(run.log_file()));
        QVERIFY(QFileInfo(run.audio_dir()).isDir());

        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        // Qt's own messages never reach the log file; whatever is there is in the line format.
        const QRegularExpression line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (INFO|WARNING|ERROR) "));
        for (const QString& text : run.log_text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            QVERIFY2(line.match(text).hasMatch() || text.startsWith(QLatin1Char(' ')) ||
                         text.startsWith(QLatin1Char('#')),
                     qPrintable(text));
    }

    void log_directory_that_cannot_be_created_ends_without_window_or_log() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        // A regular file where the directory would have to be.
        QFile blocker(run.local_app_data() + QStringLiteral("/Vantri"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        run.start();
        const qint64 pid = run.process().processId();
        QVERIFY(run.wait_for_exit(15000));
        QVERIFY(run.exit_code() != 0);
        QVERIFY(!find_window(QStringLiteral("Vantri"), pid, false).has_value());
        QVERIFY(!QFileInfo::exists(run.log_file()));
        QVERIFY(run.standard_error().contains(QStringLiteral("log directory")));
    }

    void unusable_audio_directory_does_not_stop_start_up_data() {
        QTest::addColumn<bool>("temporary_directory_usable");
        QTest::addColumn<int>("fallbacks_while_running");
        // The usual folder is taken by a file: a fresh private folder of the temporary directory
        // is used instead.
        QTest::newRow("fresh folder instead") << true << 1;
        // Neither can be made: the program still starts (the synthesis reports it later).
        QTest::newRow("no folder at all") << false << 0;
    }

    void unusable_audio_directory_does_not_stop_start_up() {
        QFETCH(bool, temporary_directory_usable);
        QFETCH(int, fallbacks_while_running);
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        QFile blocker(run.audio_dir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTemporaryDir temp;
        const QString temp_path =
            temporary_directory_usable ? temp.path() : temp.path() + QStringLiteral("/missing");
        run.environment().insert(QStringLiteral("TMPDIR"), temp_path);
        const auto fallbacks = [&] {
            return QDir(temp.path()).entryList({QStringLiteral("Vantri-*")}, QDir::Dirs | QDir::Hidden);
        };
        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        QCOMPARE(fallbacks().size(), fallbacks_while_running);
        QVERIFY(request_close(window->id));
        QVERIFY(run.wait_for_exit(15000));
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        // Nobody would ever find a fresh folder again: it goes with the program.
        QVERIFY2(fallbacks().isEmpty(), qPrintable(fallbacks().join(QLatin1Char(' '))));
        QVERIFY(QFileInfo(run.audio_dir()).isFile());
    }

    void without_the_edge_voice_list_start_up_ends_with_a_clear_line() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        run.environment().insert(QStringLiteral("VANTRI_EDGE_TTS_BASE"),
                                 QStringLiteral("http://127.0.0.1:1"));
        run.start();
        QVERIFY(run.wait_for_exit(60000));
        QVERIFY(run.exit_code() != 0);
        QVERIFY(!run.crashed());
        const QString log = run.log_text();
        QVERIFY2(
            log.contains(QStringLiteral(
                " ERROR Uncaught exception: EdgeVoiceListError('The Edge voice list could not be fetched")),
            qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("check the internet connection")));
    }

    void missing_icon_is_silent() {
        // The program looks for its icon next to itself: run a copy from a folder without one.
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        const QString copy = run.home() + QStringLiteral("/bin/vantri");
        QDir().mkpath(run.home() + QStringLiteral("/bin"));
        QVERIFY(QFile::copy(QDir(build_dir()).filePath(QStringLiteral("vantri")), copy));
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QProcess process;
        process.setProcessEnvironment(run.environment());
        process.start(copy, {});
        QVERIFY(process.waitForStarted());
        const auto window = wait_for_window(QStringLiteral("Vantri"), process.processId(), 20000);
        QVERIFY(window.has_value());
        QVERIFY(!has_icon(window->id));
        QVERIFY(request_close(window->id));
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!QString::fromUtf8(process.readAllStandardError())
                     .contains(QStringLiteral("icon"), Qt::CaseInsensitive));
    }
};

QTEST_GUILESS_MAIN(TestStartupE2E)
#include "test_startup_e2e.moc"
