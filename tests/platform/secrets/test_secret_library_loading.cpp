// libsecret is opened only when a secret is first protected or opened and a session bus is there,
// and a libsecret that cannot be used counts as no Secret Service. Runs three ways: with no session
// bus; on a private bus with an unlocked gnome-keyring (run_with_keyring.sh, VANTRI_TEST_KEYRING=1);
// and there again with a stand-in library of libsecret's name that lacks its functions
// (VANTRI_TEST_LIBSECRET=broken).

#include "platform/secrets/secret_protector.h"

#include "tests/config/stderr_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using vantri::platform::SecretProtector;

namespace {

bool keyring_mode() {
    return qEnvironmentVariableIsSet("VANTRI_TEST_KEYRING");
}

bool broken_library() {
    return qgetenv("VANTRI_TEST_LIBSECRET") == "broken";
}

// Whether a library whose file name starts so is mapped into this process.
bool mapped(const QByteArray& name) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains("/" + name);
}

} // namespace

class TestSecretLibraryLoading : public QObject {
    Q_OBJECT
    QTemporaryDir data_dir_;

    QString key_file() const { return QDir(data_dir_.path()).filePath(QStringLiteral("Vantri/secret.key")); }

private slots:
    void initTestCase() {
        if (keyring_mode())
            QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_dir_.path()));
    }

    void opened_at_first_use_and_used_only_when_whole() {
        const auto protector = vantri::platform::make_secret_protector();
        // Making the protector loads nothing: most starts of the program protect no secret.
        QVERIFY(!mapped("libsecret-1.so"));
        QVERIFY(!mapped("libgio-2.0.so"));

        vantri::test::StderrCapture capture;
        const auto sealed = protector->protect(QStringLiteral("tok-SECRET-lazy"));
        QVERIFY(sealed);
        // Without a bus there is no Secret Service to ask, and nothing to load.
        QCOMPARE(mapped("libsecret-1.so"), keyring_mode());
        QCOMPARE(vantri::platform::make_secret_protector()->unprotect(*sealed),
                 std::optional<QString>(QStringLiteral("tok-SECRET-lazy")));

        const QStringList warnings = capture.lines_at(QStringLiteral("WARNING"));
        if (!keyring_mode() || broken_library()) {
            // No Secret Service to be had: the key file, and the one warning that says so.
            QCOMPARE(QFileInfo(key_file()).size(), qint64(32));
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().contains(QLatin1String("protected by file permissions only")),
                     qPrintable(warnings.first()));
        } else {
            QVERIFY(!QFile::exists(key_file()));
            QCOMPARE(warnings, QStringList());
        }
        QVERIFY(!capture.text().contains(QLatin1String("SECRET")));
    }
};

QTEST_GUILESS_MAIN(TestSecretLibraryLoading)
#include "test_secret_library_loading.moc"
