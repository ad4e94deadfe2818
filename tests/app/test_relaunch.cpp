#include "app/log.h"
#include "app/startup.h"
#include "platform/elevation/elevation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vantri;

namespace {

// The command-line splitting rules of CommandLineToArgvW, for arguments after the first.
QStringList split_like_windows(const QString& line) {
    QStringList out;
    QString current;
    bool in_quotes = false, have_argument = false;
    for (qsizetype i = 0; i < line.size();) {
        const QChar c = line[i];
        if (c == QLatin1Char('\\')) {
            qsizetype n = 0;
            while (i < line.size() && line[i] == QLatin1Char('\\')) {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == QLatin1Char('"')) {
                current += QString(n / 2, QLatin1Char('\\'));
                if (n % 2) {
                    current += QLatin1Char('"');
                    ++i;
                }
            } else {
                current += QString(n, QLatin1Char('\\'));
            }
            have_argument = true;
            continue;
        }
        if (c == QLatin1Char('"')) {
            if (in_quotes && i + 1 < line.size() && line[i + 1] == QLatin1Char('"')) {
                current += QLatin1Char('"');
                i += 2;
                continue;
            }
            in_quotes = !in_quotes;
            have_argument = true;
            ++i;
            continue;
        }
        if (!in_quotes && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (have_argument)
                out << current;
            current.clear();
            have_argument = false;
            ++i;
            continue;
        }
        current += c;
        have_argument = true;
        ++i;
    }
    if (have_argument)
        out << current;
    return out;
}

std::vector<std::wstring> to_wide(const QStringList& list) {
    std::vector<std::wstring> out;
    for (const QString& item : list)
        out.push_back(item.toStdWString());
    return out;
}

QString joined(const QStringList& arguments) {
    return QString::fromStdWString(platform::build_parameter_string(to_wide(arguments)));
}

class FakeElevation final : public platform::Elevation {
public:
    bool admin = false;
    QString launched_executable;
    QString launched_parameters;
    int launches = 0;

    bool is_admin() override { return admin; }
    std::vector<std::wstring> arguments(int argc, char** argv) override {
        std::vector<std::wstring> out;
        for (int i = 0; i < argc; ++i)
            out.push_back(QString::fromLocal8Bit(argv[i]).toStdWString());
        return out;
    }
    std::wstring executable_path() override { return L"C:\\Program Files\\Vantri\\vantri.exe"; }
    void relaunch_elevated(const std::wstring& executable, const std::wstring& parameters) override {
        launched_executable = QString::fromStdWString(executable);
        launched_parameters = QString::fromStdWString(parameters);
        ++launches;
    }
};

} // namespace

class TestRelaunch : public QObject {
    Q_OBJECT
private slots:
    void parameter_string_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const QString path = QStringLiteral("C:\\Tools\\vantri.exe");
        QTest::newRow("path alone") << QStringList{path} << QStringLiteral("\"C:\\Tools\\vantri.exe\"");
        QTest::newRow("path and 'a b'") << QStringList{path, QStringLiteral("a b")}
                                        << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"a b\"");
        QTest::newRow("empty element")
            << QStringList{path, QString()} << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"\"");
        QTest::newRow("embedded quote") << QStringList{path, QStringLiteral("say \"hi\"")}
                                        << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"say \\\"hi\\\"\"");
        QTest::newRow("trailing backslash") << QStringList{path, QStringLiteral("C:\\dir\\")}
                                            << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"C:\\dir\\\\\"");
        QTest::newRow("backslashes before a quote")
            << QStringList{path, QStringLiteral("a\\\\\"b")}
            << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"a\\\\\\\\\\\"b\"");
        QTest::newRow("inner backslashes unchanged")
            << QStringList{path, QStringLiteral("a\\b\\\\c")}
            << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"a\\b\\\\c\"");
        QTest::newRow("injection attempt")
            << QStringList{path, QStringLiteral("x\" --evil \"y")}
            << QStringLiteral("\"C:\\Tools\\vantri.exe\" \"x\\\" --evil \\\"y\"");
    }
    void parameter_string() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const QString built = joined(arguments);
        QCOMPARE(built, expected);
        // Every element reaches the new process unchanged.
        QCOMPARE(split_like_windows(built), arguments);
    }

    void path_and_one_argument_add_eight_characters() {
        const QString path = QStringLiteral("/opt/vantri/vantri");
        QCOMPARE(joined({path, QStringLiteral("a b")}).size(), path.size() + 8);
        QCOMPARE(joined({path}), QLatin1Char('"') + path + QLatin1Char('"'));
    }

    void elevated_goes_on_without_a_relaunch() {
        FakeElevation elevation;
        elevation.admin = true;
        QByteArray arg0 = "vantri";
        char* argv[] = {arg0.data(), nullptr};
        QCOMPARE(platform::relaunch_unless_elevated(elevation, 1, argv), std::nullopt);
        QCOMPARE(elevation.launches, 0);
    }

    void not_elevated_relaunches_and_ends() {
        QTemporaryDir local;
        qputenv("LOCALAPPDATA", QFile::encodeName(local.path()));
        FakeElevation elevation;
        QByteArray arg0 = "vantri", arg1 = "--flag", arg2 = "two words";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        const int status = startup::run(3, argv, elevation);
        QCOMPARE(status, 0);
        QCOMPARE(elevation.launches, 1);
        QCOMPARE(elevation.launched_executable, QStringLiteral("C:\\Program Files\\Vantri\\vantri.exe"));
        QCOMPARE(elevation.launched_parameters, QStringLiteral("\"vantri\" \"--flag\" \"two words\""));
        // No application object, and so no window; the log file exists and holds no line.
        QVERIFY(QCoreApplication::instance() == nullptr);
        const QString log_file = QDir(local.path()).filePath(QStringLiteral("Vantri/logs/vantri.log"));
        QVERIFY(QFileInfo::exists(log_file));
        QCOMPARE(QFileInfo(log_file).size(), 0);
    }
};

QTEST_APPLESS_MAIN(TestRelaunch)
#include "test_relaunch.moc"
