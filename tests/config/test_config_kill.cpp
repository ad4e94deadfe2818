// A process killed (SIGKILL) in the middle of writing the configuration leaves the old file or
// the new one, whole: never a torn or empty file. A program saves two large objects by turns and
// is killed at random moments, again and again.

#include "config/config_file.h"
#include "program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace config = vantri::config;

class TestConfigKill : public QObject {
    Q_OBJECT
private slots:
    void killed_while_saving_leaves_a_whole_file() {
        constexpr int KILLS = 200;
        QTemporaryDir home;
        const QString path = QDir(home.path()).filePath(QStringLiteral(".vantri_config.json"));
        const QString probe =
            QDir(vantri::test::build_dir()).filePath(QStringLiteral("tests/config_save_probe"));
        QByteArray whole[2];
        QRandomGenerator random(20261221);
        int killed_while_running = 0;
        int kills_after_a_second_save = 0;
        for (int round = 0; round < KILLS; ++round) {
            QProcess process;
            process.start(probe, {path});
            QVERIFY(process.waitForStarted(10000));
            // After the first save both files are known: the two forms the file may take.
            QVERIFY2(process.waitForReadyRead(30000),
                     qPrintable(QString::fromUtf8(process.readAllStandardError())));
            const QByteArray first = process.readLine();
            QVERIFY2(first.startsWith("saved "), first.constData());
            if (round == 0) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadOnly));
                whole[1] = file.readAll();
            }
            // Anywhere in the next few saves, however long a save takes on this machine now.
            const int save_ms = first.mid(6).trimmed().toInt();
            QTest::qSleep(static_cast<int>(random.bounded(3 * save_ms + 3)));
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            QVERIFY(process.waitForFinished(10000));
            if (process.exitStatus() == QProcess::CrashExit)
                ++killed_while_running;
            if (process.readAllStandardOutput().contains("saved "))
                ++kills_after_a_second_save;

            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly),
                     qPrintable(QStringLiteral("round %1: no file").arg(round)));
            const QByteArray bytes = file.readAll();
            if (whole[0].isEmpty() && bytes != whole[1])
                whole[0] = bytes; // the other object, first seen
            QVERIFY2(
                bytes == whole[0] || bytes == whole[1],
                qPrintable(
                    QStringLiteral("round %1: %2 bytes, neither object whole").arg(round).arg(bytes.size())));
        }
        QCOMPARE(killed_while_running, KILLS);
        // Kills came during the first save after the start as well as later ones, so both objects
        // were seen; each reads back as an object of its own.
        QVERIFY2(kills_after_a_second_save > 0 && kills_after_a_second_save < KILLS,
                 qPrintable(QString::number(kills_after_a_second_save)));
        QVERIFY(!whole[0].isEmpty());
        for (const QByteArray& bytes : whole) {
            const auto object = config::ConfigObject::parse(bytes.constData(),
                                                            bytes.constData() + bytes.size(), nullptr, false);
            QVERIFY(object.is_object());
            QCOMPARE(object.size(), std::size_t{2001});
            QCOMPARE(config::format_config(object), bytes);
        }
    }
};

QTEST_GUILESS_MAIN(TestConfigKill)
#include "test_config_kill.moc"
