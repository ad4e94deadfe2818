#include "platform/secrets/secret_protector.h"

#include "tests/config/stderr_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vantri::platform::SecretProtector;

namespace {

// Every secret value in this suite carries this mark, so that one search finds any leak.
constexpr char SECRET_MARK[] = "SECRET";
constexpr char SCHEME[] = "protected:secretbox:v1:";
constexpr qint64 KEY_BYTES = 32;

// Set by run_with_keyring.sh: a private session bus with an unlocked gnome-keyring is running.
bool keyring_mode() {
    return qEnvironmentVariableIsSet("VANTRI_TEST_KEYRING");
}

// The program's key entry in the Secret Service, as any client of the service sees it.
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.vantri.Vantri.SecretKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

QByteArray keyring_entry() {
    gchar* password = secret_password_lookup_sync(key_schema(), nullptr, nullptr, "purpose",
                                                  "configuration-secrets", nullptr);
    if (!password)
        return QByteArray();
    const QByteArray text(password);
    secret_password_free(password);
    return text;
}

bool clear_keyring_entry() {
    return secret_password_clear_sync(key_schema(), nullptr, nullptr, "purpose", "configuration-secrets",
                                      nullptr) != FALSE;
}

mode_t mode_of(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// A second, independent protector: nothing is carried over in memory from the first.
QString open_fresh(const QString& stored) {
    vantri::Failure failure;
    const auto plain = vantri::platform::make_secret_protector()->unprotect(stored, &failure);
    return plain ? *plain : QStringLiteral("<failed: %1>").arg(failure.message);
}

} // namespace

class TestSecretProtector : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // Without a Secret Service. The first test sees the process's first use of a key.
    void without_secret_service_key_file_and_one_warning();
    void key_file_under_home_without_xdg_data_home();
    void silent_bus_times_out_to_key_file();
    void unreachable_bus_uses_key_file();

    void round_trip_data();
    void round_trip();
    void is_protected_data();
    void is_protected();
    void cannot_unprotect_data();
    void cannot_unprotect();
    void another_key_does_not_open();

    // With the Secret Service (run_with_keyring.sh).
    void keyring_holds_the_key();
    void key_file_values_open_once_keyring_is_back();

private:
    QString key_dir() const { return QDir(data_dir_->path()).filePath(QStringLiteral("Vantri")); }
    QString key_file() const { return QDir(key_dir()).filePath(QStringLiteral("secret.key")); }
    void use_data_dir(const QString& path) { qputenv("XDG_DATA_HOME", QFile::encodeName(path)); }
    QStringList warnings() { return capture_->lines_at(QStringLiteral("WARNING")); }

    std::unique_ptr<SecretProtector> protector_;
    QTemporaryDir home_;
    std::unique_ptr<QTemporaryDir> data_dir_;
    std::unique_ptr<vantri::test::StderrCapture> capture_;
};

void TestSecretProtector::initTestCase() {
    QVERIFY(home_.isValid());
    if (keyring_mode()) {
        // The keyring daemon keeps its files in the home run_with_keyring.sh made.
        QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    } else {
        qputenv("HOME", QFile::encodeName(home_.path()));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    protector_ = vantri::platform::make_secret_protector();
    QCOMPARE(protector_->scheme(), QLatin1String(SCHEME));
}

void TestSecretProtector::init() {
    data_dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(data_dir_->isValid());
    use_data_dir(data_dir_->path());
    capture_ = std::make_unique<vantri::test::StderrCapture>();
}

void TestSecretProtector::cleanup() {
    const QString log = capture_->text();
    capture_.reset();
    QVERIFY2(!log.contains(QLatin1String(SECRET_MARK)), qPrintable(log));
}

void TestSecretProtector::without_secret_service_key_file_and_one_warning() {
    if (keyring_mode())
        QSKIP("a Secret Service is running");

    const auto first = protector_->protect(QStringLiteral("tok-SECRET-a"));
    const auto second = protector_->protect(QStringLiteral("tok-SECRET-b"));
    QVERIFY(first && second);
    QCOMPARE(protector_->unprotect(*first), std::optional<QString>(QStringLiteral("tok-SECRET-a")));
    QCOMPARE(open_fresh(*second), QStringLiteral("tok-SECRET-b"));

    // One random key, readable by the user alone.
    QCOMPARE(QFileInfo(key_file()).size(), KEY_BYTES);
    QCOMPARE(mode_of(key_file()), mode_t(0600));
    QCOMPARE(mode_of(key_dir()), mode_t(0700));

    // One warning for the whole process, however often the key file serves.
    const QStringList lines = warnings();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QLatin1String("protected by file permissions only")),
             qPrintable(lines.first()));
    QVERIFY(lines.first().contains(key_file()));

    // A key file opened to others is closed again at its next use.
    QVERIFY(::chmod(QFile::encodeName(key_file()).constData(), 0644) == 0);
    QCOMPARE(open_fresh(*first), QStringLiteral("tok-SECRET-a"));
    QCOMPARE(mode_of(key_file()), mode_t(0600));
    QCOMPARE(warnings().size(), 1);

    // A damaged key file opens nothing and gives way to a new key.
    QFile damaged(key_file());
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("cut");
    damaged.close();
    QCOMPARE(protector_->unprotect(*first), std::nullopt);
    const auto renewed = protector_->protect(QStringLiteral("tok-SECRET-c"));
    QVERIFY(renewed);
    QCOMPARE(QFileInfo(key_file()).size(), KEY_BYTES);
    QCOMPARE(mode_of(key_file()), mode_t(0600));
    QCOMPARE(open_fresh(*renewed), QStringLiteral("tok-SECRET-c"));
    QCOMPARE(QDir(key_dir()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("secret.key")});
}

void TestSecretProtector::key_file_under_home_without_xdg_data_home() {
    if (keyring_mode())
        QSKIP("a Secret Service is running");
    qunsetenv("XDG_DATA_HOME");
    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-home"));
    QVERIFY(sealed);
    const QString key = QDir(home_.path()).filePath(QStringLiteral(".local/share/Vantri/secret.key"));
    QCOMPARE(QFileInfo(key).size(), KEY_BYTES);
    QCOMPARE(mode_of(key), mode_t(0600));
    QCOMPARE(open_fresh(*sealed), QStringLiteral("tok-SECRET-home"));
}

void TestSecretProtector::silent_bus_times_out_to_key_file() {
    if (keyring_mode())
        QSKIP("a Secret Service is running");
    // A bus that takes the connection and never says a word, like a hung keyring prompt.
    const QByteArray socket_path =
        QFile::encodeName(QDir(data_dir_->path()).filePath(QStringLiteral("silent-bus")));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.constData(), sizeof address.sun_path - 1);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 8) == 0);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);

    QElapsedTimer timer;
    timer.start();
    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-silent"));
    const auto again = protector_->protect(QStringLiteral("tok-SECRET-silent"));
    const qint64 elapsed = timer.elapsed();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::close(listener);

    QVERIFY(sealed && again);
    QCOMPARE(open_fresh(*sealed), QStringLiteral("tok-SECRET-silent"));
    QVERIFY(QFile::exists(key_file()));
    // One 5 s wait at most, and none after the Secret Service has failed once; the slack is wide.
    QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
}

void TestSecretProtector::unreachable_bus_uses_key_file() {
    if (keyring_mode())
        QSKIP("a Secret Service is running");
    // A bus address that leads nowhere: the Secret Service counts as unreachable, without delay.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(QDir(data_dir_->path()).filePath(QStringLiteral("no-bus"))));
    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-nobus"));
    const QString opened = sealed ? open_fresh(*sealed) : QString();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY(sealed);
    QCOMPARE(opened, QStringLiteral("tok-SECRET-nobus"));
    QVERIFY(QFile::exists(key_file()));
}

void TestSecretProtector::round_trip_data() {
    QTest::addColumn<QString>("plain");
    QTest::newRow("token") << QStringLiteral("tok-SECRET-0123456789abcdef");
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks kept") << QStringLiteral("  SECRET  ");
    QTest::newRow("not ASCII, beyond U+FFFF") << QStringLiteral("SECRET \u00ae \u20ac \U0001F600");
    QTest::newRow("long") << QStringLiteral("SECRET") + QString(4096, QLatin1Char('x'));
    QTest::newRow("looks protected already") << QStringLiteral("protected:secretbox:v1:SECRET");
    // Not a byte order mark here: a character of the value, pasted along with it.
    QTest::newRow("leading U+FEFF kept") << QStringLiteral("\uFEFFSECRET");
}

void TestSecretProtector::round_trip() {
    QFETCH(QString, plain);
    vantri::Failure failure;
    const auto sealed = protector_->protect(plain, &failure);
    QVERIFY2(sealed, qPrintable(failure.message));
    QVERIFY(sealed->startsWith(QLatin1String(SCHEME)));
    QVERIFY(SecretProtector::is_protected(*sealed));
    QVERIFY(!sealed->mid(QLatin1String(SCHEME).size()).contains(QLatin1String(SECRET_MARK)));
    // A fresh nonce each time: the same value never looks the same twice.
    QVERIFY(*protector_->protect(plain) != *sealed);

    QCOMPARE(protector_->unprotect(*sealed), std::optional<QString>(plain));
    QCOMPARE(open_fresh(*sealed), plain);
}

void TestSecretProtector::is_protected_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("expected");
    QTest::newRow("this system's") << QStringLiteral("protected:secretbox:v1:AAAA") << true;
    QTest::newRow("Windows'") << QStringLiteral("protected:dpapi:v1:AAAA") << true;
    QTest::newRow("plain token") << QStringLiteral("tok-1234") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other case") << QStringLiteral("Protected:secretbox:v1:AAAA") << false;
    QTest::newRow("leading blank") << QStringLiteral(" protected:secretbox:v1:AAAA") << false;
}

void TestSecretProtector::is_protected() {
    QFETCH(QString, stored);
    QFETCH(bool, expected);
    QCOMPARE(SecretProtector::is_protected(stored), expected);
}

void TestSecretProtector::cannot_unprotect_data() {
    QTest::addColumn<QString>("stored"); // "tampered": a sealed value with one byte changed
    QTest::newRow("plain value") << QStringLiteral("tok-SECRET-plain");
    QTest::newRow("Windows protection") << QStringLiteral("protected:dpapi:v1:AQAAANCMnd8BFdERjHoAwE/Cl+s=");
    QTest::newRow("not base64") << QStringLiteral("protected:secretbox:v1:@@@@");
    QTest::newRow("not Latin-1") << QStringLiteral("protected:secretbox:v1:\u20ac\u20ac\u20ac\u20ac");
    QTest::newRow("too short for nonce and tag")
        << QStringLiteral("protected:secretbox:v1:") + QString::fromLatin1(QByteArray(39, 'a').toBase64());
    QTest::newRow("tampered") << QStringLiteral("tampered");
}

void TestSecretProtector::cannot_unprotect() {
    QFETCH(QString, stored);
    if (stored == QLatin1String("tampered")) {
        QByteArray sealed = QByteArray::fromBase64(protector_->protect(QStringLiteral("tok-SECRET-t"))
                                                       ->mid(QLatin1String(SCHEME).size())
                                                       .toLatin1());
        sealed[sealed.size() - 1] = static_cast<char>(sealed.at(sealed.size() - 1) ^ 1);
        stored = QLatin1String(SCHEME) + QString::fromLatin1(sealed.toBase64());
    }
    vantri::Failure failure;
    QCOMPARE(protector_->unprotect(stored, &failure), std::nullopt);
    QCOMPARE(failure.kind, QStringLiteral("SecretError"));
    QVERIFY(!failure.message.isEmpty());
    QVERIFY(!failure.message.contains(QLatin1String(SECRET_MARK)));
}

void TestSecretProtector::another_key_does_not_open() {
    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-mine"));
    QVERIFY(sealed);

    // Another account's key store: here a key file elsewhere, or the keyring entry gone.
    QTemporaryDir elsewhere;
    if (keyring_mode())
        QVERIFY(clear_keyring_entry());
    else
        use_data_dir(elsewhere.path());

    vantri::Failure failure;
    QCOMPARE(protector_->unprotect(*sealed, &failure), std::nullopt);
    QCOMPARE(failure.kind, QStringLiteral("SecretError"));

    // A new key is made for new values; the old value stays closed.
    const auto fresh = protector_->protect(QStringLiteral("tok-SECRET-new"));
    QVERIFY(fresh);
    QCOMPARE(open_fresh(*fresh), QStringLiteral("tok-SECRET-new"));
    QCOMPARE(protector_->unprotect(*sealed), std::nullopt);
}

void TestSecretProtector::keyring_holds_the_key() {
    if (!keyring_mode())
        QSKIP("needs the Secret Service (run_with_keyring.sh)");

    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-keyring"));
    QVERIFY(sealed);
    QCOMPARE(QByteArray::fromBase64(keyring_entry()).size(), KEY_BYTES);
    QVERIFY(!QFile::exists(key_file()));
    QCOMPARE(warnings(), QStringList());
    QCOMPARE(open_fresh(*sealed), QStringLiteral("tok-SECRET-keyring"));
}

void TestSecretProtector::key_file_values_open_once_keyring_is_back() {
    if (!keyring_mode())
        QSKIP("needs the Secret Service (run_with_keyring.sh)");

    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto sealed = protector_->protect(QStringLiteral("tok-SECRET-away"));
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    QVERIFY(sealed);
    QVERIFY(QFile::exists(key_file()));

    QCOMPARE(open_fresh(*sealed), QStringLiteral("tok-SECRET-away"));

    // New values are sealed with the keyring's key again: they open without the key file.
    const auto fresh = protector_->protect(QStringLiteral("tok-SECRET-back"));
    QVERIFY(fresh);
    QVERIFY(QFile::remove(key_file()));
    QCOMPARE(open_fresh(*fresh), QStringLiteral("tok-SECRET-back"));
    QCOMPARE(protector_->unprotect(*sealed), std::nullopt);
}

QTEST_GUILESS_MAIN(TestSecretProtector)
#include "test_secret_protector.moc"
