#include "config/config_file.h"
#include "config/credentials.h"
#include "tests/config/test_credentials_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace vantri;
using namespace vantri::test;

namespace {

QJsonObject object_of(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

const QByteArray FULL_RECORD =
    R"({"azure_key":"rec-azure-SECRET","azure_region":"westeurope","eleven_key":"rec-eleven-SECRET"})";

} // namespace

class TestCredentialsKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { fixture_.init_suite(); }
    void init() { fixture_.init_case(); }

    void effective_keys_data();
    void effective_keys();
    void overrides_are_read_afresh();

private:
    CredentialsFixture fixture_;
};

void TestCredentialsKeys::effective_keys_data() {
    QTest::addColumn<QByteArray>("file");   // empty: no file
    QTest::addColumn<bool>("through_save"); // secrets stored protected, as the program writes them
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("azure_key");
    QTest::addColumn<QString>("azure_region");
    QTest::addColumn<QString>("eleven_key");

    const QString rec_azure = QStringLiteral("rec-azure-SECRET");
    const QString rec_eleven = QStringLiteral("rec-eleven-SECRET");
    const QString eastus = QStringLiteral("eastus");

    QTest::newRow("no file: the record")
        << QByteArray() << false << FULL_RECORD << rec_azure << QStringLiteral("westeurope") << rec_eleven;
    QTest::newRow("no overrides, no region in the record")
        << QByteArray(R"({"output_device_name":"Speakers"})") << true
        << QByteArray(R"({"azure_key":"rec-azure-SECRET","eleven_key":"rec-eleven-SECRET"})") << rec_azure
        << eastus << rec_eleven;
    QTest::newRow("empty record, no overrides") << QByteArray(R"({"token":"tok-SECRET"})") << true
                                                << QByteArray("{}") << QString() << eastus << QString();
    QTest::newRow("empty record, no file")
        << QByteArray() << false << QByteArray("{}") << QString() << eastus << QString();
    QTest::newRow("unreadable file: no overrides")
        << QByteArray(R"({"azure_override":"ov-azure-SECRET",)") << false << FULL_RECORD << rec_azure
        << QStringLiteral("westeurope") << rec_eleven;
    QTest::newRow("top level not an object") << QByteArray(R"(["ov-azure-SECRET"])") << false << FULL_RECORD
                                             << rec_azure << QStringLiteral("westeurope") << rec_eleven;

    QTest::newRow("overrides win")
        << QByteArray(R"({"eleven_override":"ov-eleven-SECRET","azure_override":"ov-azure-SECRET",)"
                      R"("azure_region_override":"northeurope"})")
        << true << FULL_RECORD << QStringLiteral("ov-azure-SECRET") << QStringLiteral("northeurope")
        << QStringLiteral("ov-eleven-SECRET");
    QTest::newRow("plain overrides from a hand edit")
        << QByteArray(R"({"azure_override":"ov-azure-SECRET","eleven_override":"ov-eleven-SECRET"})") << false
        << FULL_RECORD << QStringLiteral("ov-azure-SECRET") << QStringLiteral("westeurope")
        << QStringLiteral("ov-eleven-SECRET");
    QTest::newRow("overrides without a record")
        << QByteArray(R"({"azure_override":"ov-azure-SECRET","azure_region_override":"japaneast"})") << true
        << QByteArray("{}") << QStringLiteral("ov-azure-SECRET") << QStringLiteral("japaneast") << QString();
    QTest::newRow("empty Azure override wins over the record")
        << QByteArray(R"({"azure_override":""})") << true << FULL_RECORD << QString()
        << QStringLiteral("westeurope") << rec_eleven;
    QTest::newRow("empty ElevenLabs override wins over the record")
        << QByteArray(R"({"eleven_override":""})") << true << FULL_RECORD << rec_azure
        << QStringLiteral("westeurope") << QString();
    QTest::newRow("empty region override: empty region")
        << QByteArray(R"({"azure_region_override":""})") << true << FULL_RECORD << rec_azure << QString()
        << rec_eleven;
    QTest::newRow("empty region in the record: empty region")
        << QByteArray() << false << QByteArray(R"({"azure_region":""})") << QString() << QString()
        << QString();
    QTest::newRow("nothing trimmed")
        << QByteArray(R"({"azure_override":" ov-azure-SECRET ","azure_region_override":"\tnortheurope "})")
        << true << QByteArray(R"({"eleven_key":" rec-eleven-SECRET\n"})")
        << QStringLiteral(" ov-azure-SECRET ") << QStringLiteral("\tnortheurope ")
        << QStringLiteral(" rec-eleven-SECRET\n");

    // A value that is not text counts as missing, in the file and in the record.
    QTest::newRow("overrides not text")
        << QByteArray(R"({"azure_override":5,"azure_region_override":null,"eleven_override":{"k":"v"}})")
        << false << FULL_RECORD << rec_azure << QStringLiteral("westeurope") << rec_eleven;
    QTest::newRow("record members not text")
        << QByteArray() << false << QByteArray(R"({"azure_key":5,"azure_region":null,"eleven_key":["k"]})")
        << QString() << eastus << QString();
    QTest::newRow("other record members ignored")
        << QByteArray() << false
        << QByteArray(R"({"AZURE_KEY":"x","region":"y","eleven":"z","extra":{"azure_key":"w"}})") << QString()
        << eastus << QString();
}

void TestCredentialsKeys::effective_keys() {
    QFETCH(QByteArray, file);
    QFETCH(bool, through_save);
    QFETCH(QByteArray, record);
    QFETCH(QString, azure_key);
    QFETCH(QString, azure_region);
    QFETCH(QString, eleven_key);

    if (through_save)
        config::save_config(json(file));
    else if (!file.isEmpty())
        QVERIFY(write_bytes(fixture_.config_path(), file));
    const QByteArray before = read_bytes(fixture_.config_path());
    fixture_.mark_log();

    const config::EffectiveKeys keys = config::get_effective_keys(object_of(record));
    QCOMPARE(keys.azure_key, azure_key);
    QCOMPARE(keys.azure_region, azure_region);
    QCOMPARE(keys.eleven_key, eleven_key);

    // Only read, unless the file held a secret in the clear: that one is protected now.
    const config::ConfigObject written = parsed(file);
    bool hand_written_secret = false;
    for (const char* name : {config::AZURE_OVERRIDE, config::ELEVEN_OVERRIDE})
        hand_written_secret |=
            !through_save && written.is_object() &&
            config::text_member(written, name).value_or(QString()).contains(QLatin1String("SECRET"));
    if (!hand_written_secret)
        QCOMPARE(read_bytes(fixture_.config_path()), before);
    QCOMPARE(fixture_.messages(), QStringList());
    fixture_.check_no_leak({QStringLiteral("SECRET")}, /*check_file=*/through_save || hand_written_secret);
}

void TestCredentialsKeys::overrides_are_read_afresh() {
    const QJsonObject record = object_of(FULL_RECORD);
    QCOMPARE(config::get_effective_keys(record).azure_key, QStringLiteral("rec-azure-SECRET"));

    // As the settings dialog saves an override, and a hand edit sets the region.
    config::ConfigObject stored = config::load_config();
    config::set_text_member(stored, config::AZURE_OVERRIDE, QStringLiteral("ov-azure-SECRET"));
    config::set_text_member(stored, config::AZURE_REGION_OVERRIDE, QStringLiteral("southafricanorth"));
    config::save_config(stored);
    config::EffectiveKeys keys = config::get_effective_keys(record);
    QCOMPARE(keys.azure_key, QStringLiteral("ov-azure-SECRET"));
    QCOMPARE(keys.azure_region, QStringLiteral("southafricanorth"));
    QCOMPARE(keys.eleven_key, QStringLiteral("rec-eleven-SECRET"));

    // As the reset to demo keys removes the overrides.
    stored = config::load_config();
    stored.erase(config::AZURE_OVERRIDE);
    config::save_config(stored);
    keys = config::get_effective_keys(record);
    QCOMPARE(keys.azure_key, QStringLiteral("rec-azure-SECRET"));
    QCOMPARE(keys.azure_region, QStringLiteral("southafricanorth"));
    fixture_.check_no_leak({QStringLiteral("SECRET")});
}

QTEST_GUILESS_MAIN(TestCredentialsKeys)
#include "test_credentials_keys.moc"
