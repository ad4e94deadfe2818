#include "app/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantri;

namespace {

mode_t mode_of(const QString& path) {
    struct stat info {};
    lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode;
}

} // namespace

class TestPaths : public QObject {
    Q_OBJECT
private:
    QTemporaryDir scratch_;

private slots:
    void init() {
        qunsetenv("LOCALAPPDATA");
        qunsetenv("XDG_STATE_HOME");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(scratch_.path()));
        qputenv("HOME", QFile::encodeName(scratch_.path() + QStringLiteral("/home")));
    }

    void log_dir_follows_the_environment() {
        qputenv("LOCALAPPDATA", "/data/local");
        QCOMPARE(paths::log_dir(), QStringLiteral("/data/local/Vantri/logs"));
        qunsetenv("LOCALAPPDATA");
        qputenv("XDG_STATE_HOME", "/data/state");
        QCOMPARE(paths::log_dir(), QStringLiteral("/data/state/Vantri/logs"));
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(paths::log_dir(), scratch_.path() + QStringLiteral("/home/.local/state/Vantri/logs"));
    }

    void config_path_is_in_the_home_directory() {
        QCOMPARE(paths::config_path(), scratch_.path() + QStringLiteral("/home/.vantri_config.json"));
    }

    void audio_directory_in_the_runtime_directory_is_private() {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString dir = paths::prepare_temp_dir();
        QCOMPARE(dir, runtime.path() + QStringLiteral("/Vantri"));
        QVERIFY(S_ISDIR(mode_of(dir)));
        QCOMPARE(mode_of(dir) & 0777, mode_t(0700));
    }

    void audio_directory_in_the_shared_temporary_directory_carries_the_user() {
        const QString dir = paths::prepare_temp_dir();
        QCOMPARE(dir, scratch_.path() + QStringLiteral("/Vantri-%1").arg(geteuid()));
        QCOMPARE(mode_of(dir) & 0777, mode_t(0700));
        QCOMPARE(paths::prepare_temp_dir(), dir); // an existing private directory is accepted
    }

    void a_planted_link_is_refused() {
        QTemporaryDir elsewhere;
        const QString expected = scratch_.path() + QStringLiteral("/Vantri-%1").arg(geteuid());
        QDir(expected).removeRecursively();
        QVERIFY(QFile::link(elsewhere.path(), expected));
        const QString dir = paths::prepare_temp_dir();
        QVERIFY(dir != expected);
        QVERIFY(!dir.startsWith(elsewhere.path()));
        QVERIFY(S_ISDIR(mode_of(dir)));
        QCOMPARE(mode_of(dir) & 0777, mode_t(0700));
        QFile::remove(expected);
    }

    void a_directory_open_to_others_is_refused() {
        const QString expected = scratch_.path() + QStringLiteral("/Vantri-%1").arg(geteuid());
        QDir(expected).removeRecursively();
        QVERIFY(QDir().mkpath(expected));
        chmod(QFile::encodeName(expected).constData(), 0777);
        const QString dir = paths::prepare_temp_dir();
        QVERIFY(dir != expected);
        QCOMPARE(mode_of(dir) & 0777, mode_t(0700));
    }
};

QTEST_APPLESS_MAIN(TestPaths)
#include "test_paths.moc"
