#include "app/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

using namespace vantri;

namespace {

// "2024-05-01 14:03:07,512 INFO " is the fixed part before each message.
constexpr int PREFIX_LENGTH = 23 + 1 + 4 + 1;

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_bytes(const QString& path, qsizetype size, char fill) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(size, fill));
}

} // namespace

class TestLog : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;
    QString log_path() const { return QDir(dir_.path()).filePath(QStringLiteral("vantri.log")); }

private slots:
    void init() {
        log::shutdown();
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
    }
    void cleanupTestCase() { log::shutdown(); }

    void line_format_and_crlf() {
        log::open_file(dir_.path());
        log::info(QStringLiteral("first"));
        log::warning(QStringLiteral("second \u00e9"));
        log::error(QStringLiteral("third"));
        log::shutdown();
        const QByteArray text = read_all(log_path());
        const QList<QByteArray> lines = text.split('\n');
        QCOMPARE(lines.size(), 4); // three lines and what follows the last line end
        QVERIFY(lines.last().isEmpty());
        const QRegularExpression pattern(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (INFO|WARNING|ERROR) (.*)\r$"));
        const QStringList expected_levels{QStringLiteral("INFO"), QStringLiteral("WARNING"), QStringLiteral("ERROR")};
        const QStringList expected_messages{QStringLiteral("first"), QStringLiteral("second \u00e9"),
                                            QStringLiteral("third")};
        for (int i = 0; i < 3; ++i) {
            const auto match = pattern.match(QString::fromUtf8(lines[i]));
            QVERIFY2(match.hasMatch(), lines[i].constData());
            QCOMPARE(match.captured(1), expected_levels[i]);
            QCOMPARE(match.captured(2), expected_messages[i]);
        }
    }

    void multi_line_messages_use_crlf_in_the_file() {
        log::open_file(dir_.path());
        log::error(QStringLiteral("a\nb"));
        log::shutdown();
        const QByteArray text = read_all(log_path());
        QVERIFY(text.endsWith("a\r\nb\r\n"));
        QVERIFY(!text.contains("\n\n"));
        QCOMPARE(text.count('\n'), text.count("\r\n"));
    }

    void appends_to_an_existing_file() {
        write_bytes(log_path(), 10, 'x');
        log::open_file(dir_.path());
        log::info(QStringLiteral("m"));
        log::shutdown();
        QVERIFY(read_all(log_path()).startsWith("xxxxxxxxxx2"));
    }

    void rotation_at_the_byte_boundary_data() {
        QTest::addColumn<qsizetype>("existing");
        QTest::addColumn<qsizetype>("after_line");
        QTest::addColumn<bool>("rotates");
        QTest::newRow("ends at 999,999") << qsizetype(900'000) << qsizetype(999'999) << false;
        QTest::newRow("ends at 1,000,000") << qsizetype(900'000) << qsizetype(1'000'000) << true;
        QTest::newRow("ends at 1,000,001") << qsizetype(900'000) << qsizetype(1'000'001) << true;
        QTest::newRow("one byte short, small line") << qsizetype(999'960) << qsizetype(999'999) << false;
        QTest::newRow("exactly full, small line") << qsizetype(999'961) << qsizetype(1'000'000) << true;
    }
    void rotation_at_the_byte_boundary() {
        QFETCH(qsizetype, existing);
        QFETCH(qsizetype, after_line);
        QFETCH(bool, rotates);
        write_bytes(log_path(), existing, 'o');
        const qsizetype line_bytes = after_line - existing;
        const qsizetype message_length = line_bytes - PREFIX_LENGTH - 2;
        QVERIFY(message_length > 0);
        log::open_file(dir_.path());
        log::info(QString(message_length, QLatin1Char('m')));
        log::shutdown();
        const QString backup = log_path() + QStringLiteral(".1");
        if (rotates) {
            QCOMPARE(QFileInfo(backup).size(), existing);
            QCOMPARE(QFileInfo(log_path()).size(), line_bytes);
        } else {
            QVERIFY(!QFileInfo::exists(backup));
            QCOMPARE(QFileInfo(log_path()).size(), after_line);
        }
    }

    void keeps_three_backups_shifted() {
        // Five generations, each a file that the next line no longer fits into.
        log::open_file(dir_.path());
        for (int generation = 1; generation <= 5; ++generation) {
            const QString mark = QStringLiteral("generation-%1 ").arg(generation);
            log::info(mark + QString(600'000, QLatin1Char('g')));
        }
        log::shutdown();
        const auto starts_with = [&](const QString& path, int generation) {
            const QByteArray text = read_all(path);
            return text.mid(PREFIX_LENGTH, 12) == QStringLiteral("generation-%1").arg(generation).toUtf8();
        };
        QVERIFY(starts_with(log_path(), 5));
        QVERIFY(starts_with(log_path() + QStringLiteral(".1"), 4));
        QVERIFY(starts_with(log_path() + QStringLiteral(".2"), 3));
        QVERIFY(starts_with(log_path() + QStringLiteral(".3"), 2));
        QVERIFY(!QFileInfo::exists(log_path() + QStringLiteral(".4")));
    }

    void concurrent_writers_never_mix_lines() {
        log::open_file(dir_.path());
        constexpr int THREADS = 8;
        constexpr int LINES = 400;
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < LINES; ++i)
                    log::info(QStringLiteral("writer %1 line %2 %3").arg(t).arg(i).arg(QString(50, QLatin1Char('z'))));
            });
        for (auto& writer : writers)
            writer.join();
        log::shutdown();
        const QList<QByteArray> lines = read_all(log_path()).split('\n');
        QCOMPARE(lines.size(), THREADS * LINES + 1);
        const QRegularExpression pattern(QStringLiteral("^\\S+ \\S+ INFO writer \\d line \\d+ z{50}\r$"));
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            QVERIFY2(pattern.match(QString::fromUtf8(lines[i])).hasMatch(), lines[i].constData());
    }

    void quoted_forms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("Speakers") << QStringLiteral("'Speakers'");
        QTest::newRow("empty") << QString() << QStringLiteral("''");
        QTest::newRow("quote") << QStringLiteral("it's") << QStringLiteral("'it\\'s'");
        QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("'a\\\\b'");
        QTest::newRow("line end") << QStringLiteral("a\nb") << QStringLiteral("'a\\nb'");
        QTest::newRow("control") << QStringLiteral("a\u0001") << QStringLiteral("'a\\x01'");
        QTest::newRow("non-ascii kept") << QStringLiteral("\u00ae") << QStringLiteral("'\u00ae'");
    }
    void quoted_forms() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(fmt::quoted(text), expected);
    }

    void failure_and_list_forms() {
        QCOMPARE(fmt::quoted(Failure{QStringLiteral("HttpError"), QStringLiteral("Connection refused")}),
                 QStringLiteral("HttpError('Connection refused')"));
        QCOMPARE(Failure({QStringLiteral("HttpError"), QStringLiteral("x")}).plain(), QStringLiteral("x"));
        QCOMPARE(fmt::list({QStringLiteral("a"), QStringLiteral("b'c")}), QStringLiteral("['a', 'b\\'c']"));
        QCOMPARE(fmt::list({}), QStringLiteral("[]"));
    }
};

QTEST_APPLESS_MAIN(TestLog)
#include "test_log.moc"
