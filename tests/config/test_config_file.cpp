#include "config/config_file.h"

#include "app/failure.h"
#include "tests/config/stderr_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vantri::config::ConfigObject;
namespace config = vantri::config;

namespace {

// Every secret value in this suite carries this mark, so that one search finds any leak.
constexpr char SECRET_MARK[] = "SECRET";
constexpr char SCHEME[] = "protected:secretbox:v1:";
const QByteArray SPEAKERS_FILE = QByteArrayLiteral("{\r\n  \"output_device_name\": \"Speakers\"\r\n}");

QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

ConfigObject json(const QByteArray& text) {
    return ConfigObject::parse(text.constData());
}

// The object as one line of JSON, member order included, for comparisons that print well.
QString dumped(const ConfigObject& object) {
    return QString::fromStdString(object.dump(-1, ' ', true));
}

// The file as it stands, secrets in the form they are stored in.
ConfigObject stored_form(const QString& path) {
    const QByteArray bytes = read_bytes(path);
    return ConfigObject::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

QString stored_text(const QString& path, const char* member) {
    const ConfigObject stored = stored_form(path);
    return QString::fromStdString(stored.value(member, std::string()));
}

mode_t mode_of(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Text nested `levels` deep: the top-level object, then arrays (or objects) down to an empty one.
QByteArray nested(int levels, bool objects = false, bool closed = true) {
    const QByteArray open = objects ? QByteArray("{\"x\":") : QByteArray("[");
    const QByteArray close = objects ? QByteArray("}") : QByteArray("]");
    QByteArray text = "{\"output_device_name\": \"Speakers\", \"x\": ";
    const int inner = levels - 1; // below the top-level object, the innermost one empty
    text.reserve(text.size() + inner * (open.size() + close.size()) + 4);
    for (int level = 1; level < inner; ++level)
        text += open;
    text += objects ? "{}" : "[]";
    if (closed) {
        for (int level = 1; level < inner; ++level)
            text += close;
        text += '}';
    }
    return text;
}

bool set_mode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QStringList member_names(const ConfigObject& object) {
    QStringList names;
    for (auto item = object.begin(); item != object.end(); ++item)
        names << QString::fromStdString(item.key());
    return names;
}

// A save that throws: the kind and message of what it threw, or an empty kind.
vantri::Failure failed_save(const ConfigObject& object) {
    try {
        config::save_config(object);
    } catch (const vantri::VantriError& error) {
        return error.failure();
    }
    return {};
}

} // namespace

class TestConfigFile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void format_data();
    void format();
    void load_any_layout_data();
    void load_any_layout();
    void load_unreadable_gives_empty_data();
    void load_unreadable_gives_empty();
    void non_ascii_bytes_read_as_utf8();
    void text_member_data();
    void text_member();
    void members_keep_their_places();
    void save_creates_directory_and_private_file();
    void secret_round_trip_data();
    void secret_round_trip();
    void plain_secret_protected_when_read_data();
    void plain_secret_protected_when_read();
    void plain_secret_that_cannot_be_protected_is_still_used_data();
    void plain_secret_that_cannot_be_protected_is_still_used();
    void plain_secret_read_while_the_secret_service_is_silent();
    void unopenable_secret_counts_as_missing_data();
    void unopenable_secret_counts_as_missing();
    void unreadable_file_kept_aside_data();
    void unreadable_file_kept_aside();
    void failed_save_keeps_old_file_data();
    void failed_save_keeps_old_file();
    void deep_nesting_data();
    void deep_nesting();

private:
    QString path() const { return config::config_path(); }
    QString dir(const QString& name) const { return QDir(case_dir_->path()).filePath(name); }
    void use_key_dir(const QString& name) { qputenv("XDG_DATA_HOME", QFile::encodeName(dir(name))); }
    QStringList warnings_containing(const QString& text) {
        return capture_->lines_at(QStringLiteral("WARNING")).filter(text);
    }

    QTemporaryDir home_;
    std::unique_ptr<QTemporaryDir> case_dir_;
    std::unique_ptr<vantri::test::StderrCapture> capture_;
};

void TestConfigFile::initTestCase() {
    QVERIFY(home_.isValid());
    qputenv("HOME", QFile::encodeName(home_.path()));
    // No Secret Service here: secrets are sealed with the key file (the keyring path has a suite of
    // its own). The one warning about that comes now, before any test reads the log.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(home_.path()).filePath(QStringLiteral("data"))));
    config::set_config_path(QDir(home_.path()).filePath(QStringLiteral("warm-up.json")));
    config::save_config(json(R"({"token": "warm-up-SECRET"})"));
}

void TestConfigFile::init() {
    case_dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(case_dir_->isValid());
    use_key_dir(QStringLiteral("data"));
    config::set_config_path(
        QDir(dir(QStringLiteral("home"))).filePath(QStringLiteral(".vantri_config.json")));
    capture_ = std::make_unique<vantri::test::StderrCapture>();
}

void TestConfigFile::cleanup() {
    const QString log = capture_->text();
    capture_.reset();
    QVERIFY2(!log.contains(QLatin1String(SECRET_MARK)), qPrintable(log));
    QVERIFY2(!read_bytes(path()).contains(SECRET_MARK), "a secret is in the file in the clear");
    case_dir_.reset();
}

void TestConfigFile::format_data() {
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty object: two bytes") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("one member: 40 bytes")
        << QByteArray(R"({"output_device_name":"Speakers"})") << SPEAKERS_FILE;
    QTest::newRow("registered sign") << QByteArray("{\"output_device_name\":\"Speakers \xc2\xae\"}")
                                     << QByteArray(
                                            "{\r\n  \"output_device_name\": \"Speakers \\u00ae\"\r\n}");
    QTest::newRow("beyond U+FFFF: surrogate pair") << QByteArray("{\"a\":\"x\xf0\x9f\x98\x80y\"}")
                                                   << QByteArray("{\r\n  \"a\": \"x\\ud83d\\ude00y\"\r\n}");
    QTest::newRow("other characters above DEL") << QByteArray(R"({"a":"\u00e9\u20ac\uffff"})")
                                                << QByteArray("{\r\n  \"a\": \"\\u00e9\\u20ac\\uffff\"\r\n}");
    QTest::newRow("control characters and DEL")
        << QByteArray(R"({"a":"\u0000\u0001\u001b\u001f\u007f~"})")
        << QByteArray("{\r\n  \"a\": \"\\u0000\\u0001\\u001b\\u001f\\u007f~\"\r\n}");
    QTest::newRow("two-character escapes, slash as it is")
        << QByteArray(R"({"a":"\b\f\n\r\t\"\\/"})")
        << QByteArray("{\r\n  \"a\": \"\\b\\f\\n\\r\\t\\\"\\\\/\"\r\n}");
    QTest::newRow("member name escaped")
        << QByteArray(R"({"n\u00e4me\t\"":"v"})") << QByteArray("{\r\n  \"n\\u00e4me\\t\\\"\": \"v\"\r\n}");
    QTest::newRow("member order kept")
        << QByteArray(R"({"z":"1","a":"2","m":"3"})")
        << QByteArray("{\r\n  \"z\": \"1\",\r\n  \"a\": \"2\",\r\n  \"m\": \"3\"\r\n}");
    QTest::newRow("nested objects and arrays")
        << QByteArray(R"({"a":{"b":[1,{},[],{"c":"d"}],"e":{}},"f":[],"g":[[]]})")
        << QByteArray("{\r\n"
                      "  \"a\": {\r\n"
                      "    \"b\": [\r\n"
                      "      1,\r\n"
                      "      {},\r\n"
                      "      [],\r\n"
                      "      {\r\n"
                      "        \"c\": \"d\"\r\n"
                      "      }\r\n"
                      "    ],\r\n"
                      "    \"e\": {}\r\n"
                      "  },\r\n"
                      "  \"f\": [],\r\n"
                      "  \"g\": [\r\n"
                      "    []\r\n"
                      "  ]\r\n"
                      "}");
    QTest::newRow("numbers, true, false, null")
        << QByteArray(R"({"i":-42,"z":0,"u":18446744073709551615,"f":1.5,"g":-0.25,"e":2.5e-8,"big":1e300,)"
                      R"("t":true,"no":false,"n":null})")
        << QByteArray(
               "{\r\n  \"i\": -42,\r\n  \"z\": 0,\r\n  \"u\": 18446744073709551615,\r\n  \"f\": 1.5,\r\n"
               "  \"g\": -0.25,\r\n  \"e\": 2.5e-08,\r\n  \"big\": 1e+300,\r\n  \"t\": true,\r\n"
               "  \"no\": false,\r\n  \"n\": null\r\n}");
}

void TestConfigFile::format() {
    QFETCH(QByteArray, object);
    QFETCH(QByteArray, expected);

    const ConfigObject value = json(object);
    const QByteArray bytes = config::format_config(value);
    QCOMPARE(bytes, expected);
    for (const char c : bytes)
        QVERIFY(static_cast<unsigned char>(c) < 0x80);
    // The same values, in the same order, read back.
    QCOMPARE(dumped(json(bytes)), dumped(value));

    // save_config writes exactly these bytes (no secret members here).
    config::save_config(value);
    QCOMPARE(read_bytes(path()), expected);
}

void TestConfigFile::load_any_layout_data() {
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("LF line ends") << QByteArray(
        "{\n  \"output_device_name\": \"Speakers\",\n  \"nested\": {\"a\": [1, 2]},\n"
        "  \"input_device_name\": \"Mic\"\n}\n");
    QTest::newRow("one line") << QByteArray(
        R"({"output_device_name":"Speakers","nested":{"a":[1,2]},"input_device_name":"Mic"})");
    QTest::newRow("CR LF, tabs and blank lines") << QByteArray(
        "\r\n{\t\"output_device_name\" :\r\n\r\n\"Speakers\" ,\"nested\":{ \"a\" :[ 1 ,\r\n2 ] } ,\r\n"
        "\t\t\"input_device_name\":\"Mic\"}\r\n\r\n");
    QTest::newRow("UTF-8 byte order mark")
        << QByteArray("\xef\xbb\xbf{\"output_device_name\":\"Speakers\",\"nested\":{\"a\":[1,2]},"
                      "\"input_device_name\":\"Mic\"}");
}

void TestConfigFile::load_any_layout() {
    QFETCH(QByteArray, file);
    const ConfigObject expected =
        json(R"({"output_device_name":"Speakers","nested":{"a":[1,2]},"input_device_name":"Mic"})");
    write_bytes(path(), file);

    const ConfigObject loaded = config::load_config();
    QCOMPARE(member_names(loaded), member_names(expected));
    QCOMPARE(dumped(loaded), dumped(expected));
    QCOMPARE(read_bytes(path()), file); // reading never rewrites

    // The next save writes the program's own layout.
    config::save_config(loaded);
    QCOMPARE(read_bytes(path()), config::format_config(expected));
    QVERIFY(!QFile::exists(path() + QStringLiteral(".unreadable")));
}

void TestConfigFile::load_unreadable_gives_empty_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("directory");

    QTest::newRow("no file") << QByteArray() << false;
    QTest::newRow("empty file") << QByteArray("") << false;
    QTest::newRow("not JSON") << QByteArray("output_device_name = Speakers") << false;
    QTest::newRow("truncated") << QByteArray(R"({"output_device_name": "Spea)") << false;
    QTest::newRow("two values") << QByteArray(R"({"a": "1"} {"b": "2"})") << false;
    QTest::newRow("top-level array") << QByteArray(R"([{"output_device_name": "Speakers"}])") << false;
    QTest::newRow("top-level text") << QByteArray(R"("Speakers")") << false;
    QTest::newRow("top-level number") << QByteArray("42") << false;
    QTest::newRow("top-level null") << QByteArray("null") << false;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"output_device_name\": \"Speakers \xff\xfe\"}") << false;
    QTest::newRow("a directory in its place") << QByteArray() << true;
}

void TestConfigFile::load_unreadable_gives_empty() {
    QFETCH(QByteArray, file);
    QFETCH(bool, directory);
    if (directory)
        QVERIFY(QDir().mkpath(path()));
    else if (!file.isNull())
        write_bytes(path(), file);

    const ConfigObject loaded = config::load_config();
    QVERIFY(loaded.is_object());
    QVERIFY(loaded.empty());
    QCOMPARE(capture_->text(), QString()); // silently
    if (!file.isNull())
        QCOMPARE(read_bytes(path()), file);
}

void TestConfigFile::non_ascii_bytes_read_as_utf8() {
    write_bytes(
        path(),
        QByteArray("{\"output_device_name\": \"Lautsprecher \xc2\xae \xe2\x82\xac \xf0\x9f\x94\x8a\"}"));
    const QString expected = QString::fromUtf8("Lautsprecher \xc2\xae \xe2\x82\xac \xf0\x9f\x94\x8a");

    ConfigObject loaded = config::load_config();
    QCOMPARE(config::text_member(loaded, config::OUTPUT_DEVICE_NAME), std::optional<QString>(expected));

    config::save_config(loaded);
    QCOMPARE(
        read_bytes(path()),
        QByteArray("{\r\n  \"output_device_name\": \"Lautsprecher \\u00ae \\u20ac \\ud83d\\udd0a\"\r\n}"));
    QCOMPARE(config::text_member(config::load_config(), config::OUTPUT_DEVICE_NAME),
             std::optional<QString>(expected));
}

void TestConfigFile::text_member_data() {
    QTest::addColumn<QByteArray>("value"); // empty: the member is missing
    QTest::addColumn<bool>("is_text");
    QTest::addColumn<QString>("text");

    QTest::newRow("text") << QByteArray(R"("Speakers")") << true << QStringLiteral("Speakers");
    QTest::newRow("empty text") << QByteArray(R"("")") << true << QString();
    QTest::newRow("blanks kept") << QByteArray(R"("  x  ")") << true << QStringLiteral("  x  ");
    QTest::newRow("missing") << QByteArray() << false << QString();
    QTest::newRow("number") << QByteArray("5") << false << QString();
    QTest::newRow("null") << QByteArray("null") << false << QString();
    QTest::newRow("true") << QByteArray("true") << false << QString();
    QTest::newRow("object") << QByteArray(R"({"name": "Speakers"})") << false << QString();
    QTest::newRow("array") << QByteArray(R"(["Speakers"])") << false << QString();
}

void TestConfigFile::text_member() {
    QFETCH(QByteArray, value);
    QFETCH(bool, is_text);
    QFETCH(QString, text);

    const QByteArray member = value.isEmpty() ? QByteArray() : "\"output_device_name\": " + value + ", ";
    write_bytes(path(), "{" + member + "\"other\": 1}");
    const ConfigObject loaded = config::load_config();
    const std::optional<QString> read = config::text_member(loaded, config::OUTPUT_DEVICE_NAME);
    QCOMPARE(read.has_value(), is_text);
    if (is_text)
        QCOMPARE(*read, text);

    // Whatever it holds stays in place over a save.
    config::save_config(loaded);
    QCOMPARE(dumped(stored_form(path())), dumped(loaded));
}

void TestConfigFile::members_keep_their_places() {
    write_bytes(path(), QByteArray("{\n"
                                   "  \"first\": 1,\n"
                                   "  \"output_device_name\": \"Old\",\n"
                                   "  \"nested\": {\"k\": [1, \"two\", null, {\"deep\": true}]},\n"
                                   "  \"azure_region_override\": \"westeurope\",\n"
                                   "  \"flag\": false,\n"
                                   "  \"input_device_name\": \"Mic \xc2\xae\",\n"
                                   "  \"ratio\": 0.75,\n"
                                   "  \"last\": \"x\"\n"
                                   "}\n"));

    // Load, change, save, as every writer does: one member changed, one removed, one added.
    ConfigObject changed = config::load_config();
    config::set_text_member(changed, config::OUTPUT_DEVICE_NAME, QStringLiteral("New"));
    changed.erase("flag");
    config::set_text_member(changed, config::AZURE_OVERRIDE, QStringLiteral("az-SECRET-1"));
    config::save_config(changed);

    const ConfigObject expected =
        json("{\"first\": 1, \"output_device_name\": \"New\","
             " \"nested\": {\"k\": [1, \"two\", null, {\"deep\": true}]},"
             " \"azure_region_override\": \"westeurope\","
             " \"input_device_name\": \"Mic \xc2\xae\", \"ratio\": 0.75, \"last\": \"x\","
             " \"azure_override\": \"az-SECRET-1\"}");
    const ConfigObject loaded = config::load_config();
    QCOMPARE(member_names(loaded), member_names(expected));
    QCOMPARE(dumped(loaded), dumped(expected));

    // The file itself, byte for byte, with the override in its protected form.
    ConfigObject on_disk = expected;
    on_disk[config::AZURE_OVERRIDE] = stored_text(path(), config::AZURE_OVERRIDE).toStdString();
    QVERIFY(stored_text(path(), config::AZURE_OVERRIDE).startsWith(QLatin1String(SCHEME)));
    QCOMPARE(read_bytes(path()), config::format_config(on_disk));

    // A second round changes nothing but the fresh seal.
    config::save_config(config::load_config());
    QCOMPARE(dumped(config::load_config()), dumped(expected));
}

void TestConfigFile::save_creates_directory_and_private_file() {
    const QString nested = QDir(dir(QStringLiteral("a/b/c"))).filePath(QStringLiteral(".vantri_config.json"));
    config::set_config_path(nested);
    QVERIFY(config::load_config().empty());
    QVERIFY(!QFile::exists(nested)); // loading creates nothing

    config::save_config(ConfigObject::object());
    QCOMPARE(read_bytes(nested), QByteArray("{}"));
    QCOMPARE(mode_of(nested), mode_t(0600));

    // An older file open to others is tightened at the next save.
    QVERIFY(::chmod(QFile::encodeName(nested).constData(), 0644) == 0);
    config::save_config(json(R"({"output_device_name":"Speakers"})"));
    QCOMPARE(read_bytes(nested), SPEAKERS_FILE);
    QCOMPARE(mode_of(nested), mode_t(0600));
    QCOMPARE(QDir(QFileInfo(nested).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".vantri_config.json")});
}

void TestConfigFile::secret_round_trip_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");

    QTest::newRow("token") << QString::fromLatin1(config::TOKEN) << QStringLiteral("tok-SECRET-0123456789");
    QTest::newRow("azure_override, not ASCII")
        << QString::fromLatin1(config::AZURE_OVERRIDE) << QStringLiteral("az SECRET \u00fc \u20ac \"q\"\\");
    QTest::newRow("eleven_override, long") << QString::fromLatin1(config::ELEVEN_OVERRIDE)
                                           << QStringLiteral("el-SECRET-") + QString(500, QLatin1Char('k'));
    QTest::newRow("empty override") << QString::fromLatin1(config::AZURE_OVERRIDE) << QString();
}

void TestConfigFile::secret_round_trip() {
    QFETCH(QString, member);
    QFETCH(QString, value);
    const QByteArray name = member.toLatin1();

    ConfigObject object = json(R"({"output_device_name": "Speakers"})");
    config::set_text_member(object, name.constData(), value);
    config::set_text_member(object, config::INPUT_DEVICE_NAME, QStringLiteral("Mic"));
    config::save_config(object);

    const QString stored = stored_text(path(), name.constData());
    QVERIFY(stored.startsWith(QLatin1String(SCHEME)));
    if (!value.isEmpty())
        QVERIFY(!read_bytes(path()).contains(value.toUtf8()));
    QCOMPARE(member_names(stored_form(path())), member_names(object));
    QCOMPARE(config::text_member(stored_form(path()), config::OUTPUT_DEVICE_NAME),
             std::optional<QString>(QStringLiteral("Speakers"))); // no other member is protected

    const ConfigObject loaded = config::load_config();
    QCOMPARE(dumped(loaded), dumped(object));
    QVERIFY(QFile::exists(QDir(dir(QStringLiteral("data"))).filePath(QStringLiteral("Vantri/secret.key"))));
    QCOMPARE(capture_->lines_at(QStringLiteral("WARNING")), QStringList());
}

void TestConfigFile::plain_secret_protected_when_read_data() {
    QTest::addColumn<QByteArray>("file");   // as a user wrote it, mode 0644
    QTest::addColumn<QByteArray>("sealed"); // a member stored protected before the read, or empty
    QTest::addColumn<QStringList>("plain"); // the members the read must protect

    const QStringList all = {QString::fromLatin1(config::TOKEN), QString::fromLatin1(config::AZURE_OVERRIDE),
                             QString::fromLatin1(config::ELEVEN_OVERRIDE)};
    QTest::newRow("token and both overrides, laid out by hand")
        << QByteArray(
               "{\n  \"token\": \"  tok-SECRET-7  \",\n  \"output_device_name\": \"Speakers\",\n"
               "  \"nested\": {\"k\": [1, \"two\", null]},\n  \"azure_override\": \"az-SECRET-7\",\n"
               "  \"azure_region_override\": \"westeurope\",\n  \"eleven_override\": \"el-SECRET-7\"\n}\n")
        << QByteArray() << all;
    QTest::newRow("one plain override beside a protected token")
        << QByteArray(R"({"output_device_name":"Speakers","eleven_override":"el-SECRET-8","last":1})")
        << QByteArray(config::TOKEN) << QStringList{QString::fromLatin1(config::ELEVEN_OVERRIDE)};
    QTest::newRow("blank secrets tell nothing: not rewritten")
        << QByteArray(R"({"azure_override":"","output_device_name":"Speakers","token":" \t "})")
        << QByteArray() << QStringList();
    QTest::newRow("a blank token beside a plain override")
        << QByteArray(R"({"token":"  ","azure_override":"az-SECRET-9"})") << QByteArray()
        << QStringList{QString::fromLatin1(config::AZURE_OVERRIDE)};
    QTest::newRow("secrets that are not text: nothing to protect")
        << QByteArray(R"({"token":5,"azure_override":null,"eleven_override":{"k":"v"}})") << QByteArray()
        << QStringList();
    QTest::newRow("all protected already: nothing to do")
        << QByteArray(R"({"output_device_name":"Speakers"})") << QByteArray(config::AZURE_OVERRIDE)
        << QStringList();
}

// A secret written into the file by hand is protected by the first read: one save, as the writer
// would write the file, nothing else changed; the values read are the plain ones all along.
void TestConfigFile::plain_secret_protected_when_read() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sealed);
    QFETCH(QStringList, plain);

    ConfigObject original = json(file);
    ConfigObject expected = original; // what every read gives
    ConfigObject on_disk = original;  // the file as it stands, secrets in their stored form
    if (!sealed.isEmpty()) {
        config::save_config(json("{\"" + sealed + "\": \"sealed-SECRET-1\"}"));
        on_disk[sealed.constData()] = stored_text(path(), sealed.constData()).toStdString();
        expected[sealed.constData()] = "sealed-SECRET-1";
    }
    write_bytes(path(), QByteArray::fromStdString(on_disk.dump()));
    if (sealed.isEmpty() && !plain.isEmpty())
        write_bytes(path(), file); // the user's own layout
    const QByteArray before = read_bytes(path());
    QVERIFY(set_mode(path(), 0644));

    QCOMPARE(dumped(config::load_config()), dumped(expected));
    const ConfigObject stored = stored_form(path());
    if (plain.isEmpty()) {
        // Nothing in the clear: reading never writes.
        QCOMPARE(read_bytes(path()), before);
        QCOMPARE(mode_of(path()), mode_t(0644));
    } else {
        QCOMPARE(mode_of(path()), mode_t(0600));
        QCOMPARE(member_names(stored), member_names(on_disk));
        for (const QString& member : plain) {
            const QByteArray name = member.toLatin1();
            QVERIFY2(stored_text(path(), name.constData()).startsWith(QLatin1String(SCHEME)),
                     name.constData());
            on_disk[name.constData()] = stored.at(name.constData());
        }
        // Byte for byte the writer's layout; the value protected before is kept as it was stored.
        QCOMPARE(read_bytes(path()), config::format_config(on_disk));
    }
    // Later reads give the same values and write nothing.
    const QByteArray after = read_bytes(path());
    QCOMPARE(dumped(config::load_config()), dumped(expected));
    QCOMPARE(read_bytes(path()), after);
    QCOMPARE(QDir(QFileInfo(path()).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".vantri_config.json")});
    QCOMPARE(capture_->lines_at(QStringLiteral("WARNING")), QStringList());
}

void TestConfigFile::plain_secret_that_cannot_be_protected_is_still_used_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("cause");
    QTest::newRow("no key to seal with") << QStringLiteral("no-key") << QStringLiteral("Cannot protect");
    QTest::newRow("the file cannot be written")
        << QStringLiteral("cannot-write") << QStringLiteral("Cannot write the configuration file");
}

// A read that cannot protect still gives the values; the file keeps its content, is made readable
// by the user alone, and one warning (no value in it) says why. A later read tries again.
void TestConfigFile::plain_secret_that_cannot_be_protected_is_still_used() {
    QFETCH(QString, how);
    QFETCH(QString, cause);
    const QByteArray file("{\"eleven_override\": \"el-SECRET-6\", \"output_device_name\": \"Speakers\", "
                          "\"token\": \"tok-SECRET-6\"}");
    if (how == QLatin1String("no-key")) {
        // A regular file where the key's folder would have to be; no Secret Service here.
        write_bytes(dir(QStringLiteral("no-data")), "a file");
        use_key_dir(QStringLiteral("no-data"));
    } else {
        // The name leaves no room for the name of the new file written beside it before it replaces
        // the old one (even root cannot make such a name).
        const QString name =
            QStringLiteral(".vantri_config") + QString(236, QLatin1Char('x')) + QStringLiteral(".json");
        QCOMPARE(name.size(), 255);
        config::set_config_path(QDir(dir(QStringLiteral("home"))).filePath(name));
    }
    write_bytes(path(), file);
    QVERIFY(set_mode(path(), 0644));

    for (int read = 0; read < 3; ++read)
        QCOMPARE(dumped(config::load_config()), dumped(json(file)));
    QCOMPARE(read_bytes(path()), file);
    QCOMPARE(mode_of(path()), mode_t(0600));
    const QStringList warnings = warnings_containing(QStringLiteral("stay unprotected"));
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(capture_->lines_at(QStringLiteral("WARNING")).size(), 1);
    QVERIFY2(warnings.first().contains(cause) && warnings.first().contains(path()),
             qPrintable(warnings.first()));
    QVERIFY(!warnings.first().contains(QLatin1String(SECRET_MARK)));

    // Once the cause is gone, the next read protects.
    use_key_dir(QStringLiteral("data"));
    if (how == QLatin1String("cannot-write")) {
        const QString short_path =
            QDir(dir(QStringLiteral("home"))).filePath(QStringLiteral(".vantri_config.json"));
        QVERIFY(QFile::rename(path(), short_path));
        config::set_config_path(short_path);
    }
    QCOMPARE(dumped(config::load_config()), dumped(json(file)));
    QVERIFY(!read_bytes(path()).contains(SECRET_MARK));
    QVERIFY(stored_text(path(), config::TOKEN).startsWith(QLatin1String(SCHEME)));
}

// A Secret Service that never answers makes the read wait for it once (5 s), then the key file
// protects, as for every protection.
void TestConfigFile::plain_secret_read_while_the_secret_service_is_silent() {
    const QByteArray socket_path = QFile::encodeName(dir(QStringLiteral("silent-bus")));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.constData(), sizeof address.sun_path - 1);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 8) == 0);
    const QByteArray file(R"({"token": "tok-SECRET-5", "azure_override": "az-SECRET-5"})");
    write_bytes(path(), file);

    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);
    const ConfigObject loaded = config::load_config();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::close(listener);

    QCOMPARE(dumped(loaded), dumped(json(file)));
    QVERIFY(stored_text(path(), config::TOKEN).startsWith(QLatin1String(SCHEME)));
    QVERIFY(stored_text(path(), config::AZURE_OVERRIDE).startsWith(QLatin1String(SCHEME)));
    QCOMPARE(dumped(config::load_config()), dumped(json(file)));
}

void TestConfigFile::unopenable_secret_counts_as_missing_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("stored"); // empty: sealed here with another key

    QTest::newRow("another key (another account)") << QString::fromLatin1(config::TOKEN) << QString();
    QTest::newRow("another system's protection")
        << QString::fromLatin1(config::AZURE_OVERRIDE)
        << QStringLiteral("protected:dpapi:v1:AQAAANCMnd8BFdERjHoAwE");
    QTest::newRow("damaged text") << QString::fromLatin1(config::ELEVEN_OVERRIDE)
                                  << QStringLiteral("protected:secretbox:v1:not base64!");
    QTest::newRow("too short") << QString::fromLatin1(config::TOKEN)
                               << QStringLiteral("protected:secretbox:v1:AAAA");
}

void TestConfigFile::unopenable_secret_counts_as_missing() {
    QFETCH(QString, member);
    QFETCH(QString, stored);
    const QByteArray name = member.toLatin1();

    ConfigObject object = json(R"({"output_device_name": "Speakers"})");
    if (stored.isEmpty()) {
        use_key_dir(QStringLiteral("other-account"));
        config::set_text_member(object, name.constData(), QStringLiteral("tok-SECRET-other"));
        config::save_config(object);
        stored = stored_text(path(), name.constData());
        config::set_text_member(object, name.constData(), stored);
        // This account has a key of its own, which does not open the other one's value.
        use_key_dir(QStringLiteral("data"));
        config::save_config(json(R"({"token": "tok-SECRET-mine"})"));
    } else {
        config::set_text_member(object, name.constData(), stored);
    }
    config::set_text_member(object, config::INPUT_DEVICE_NAME, QStringLiteral("Mic"));
    write_bytes(path(), config::format_config(object));

    const ConfigObject loaded = config::load_config();
    QVERIFY(!loaded.contains(name.constData()));
    QCOMPARE(member_names(loaded),
             (QStringList{QStringLiteral("output_device_name"), QStringLiteral("input_device_name")}));

    const QStringList warnings = capture_->lines_at(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QLatin1Char('\'') + member + QLatin1Char('\'')),
             qPrintable(warnings.first()));
    QVERIFY(!capture_->text().contains(stored.mid(QLatin1String(SCHEME).size())));
}

void TestConfigFile::unreadable_file_kept_aside_data() {
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("not JSON, with a secret in it") << QByteArray("{\"token\": \"tok-SECRET-9\",");
    QTest::newRow("top-level array") << QByteArray(R"(["tok-SECRET-9"])");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"output_device_name\": \"\xff\xfe\"}");
    QTest::newRow("empty file") << QByteArray("");
}

void TestConfigFile::unreadable_file_kept_aside() {
    QFETCH(QByteArray, file);
    const QString kept = path() + QStringLiteral(".unreadable");
    write_bytes(path(), file);
    write_bytes(kept, "an older unreadable file");
    QVERIFY(set_mode(path(), 0644));

    ConfigObject object = config::load_config();
    QVERIFY(object.empty());
    config::set_text_member(object, config::OUTPUT_DEVICE_NAME, QStringLiteral("Speakers"));
    config::save_config(object);

    QCOMPARE(read_bytes(path()), SPEAKERS_FILE);
    QCOMPARE(read_bytes(kept), file);
    // It may hold secrets in the clear: as private as the file.
    QCOMPARE(mode_of(kept), mode_t(0600));
    QCOMPARE(mode_of(path()), mode_t(0600));
    QStringList warnings = capture_->lines_at(QStringLiteral("WARNING"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains(path()));
    QVERIFY(warnings.first().contains(kept));

    // Once replaced, the file reads again: no more keeping, no more warnings.
    config::save_config(config::load_config());
    QCOMPARE(read_bytes(kept), file);
    QCOMPARE(capture_->lines_at(QStringLiteral("WARNING")).size(), 1);
}

void TestConfigFile::failed_save_keeps_old_file_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("directory cannot be created") << QStringLiteral("blocked-directory");
    QTest::newRow("write fails midway") << QStringLiteral("file-size-limit");
    QTest::newRow("write fails midway over an unreadable file")
        << QStringLiteral("file-size-limit-unreadable");
    QTest::newRow("read-only directory") << QStringLiteral("read-only-directory");
}

void TestConfigFile::failed_save_keeps_old_file() {
    QFETCH(QString, how);
    const ConfigObject next =
        json(R"({"token": "tok-SECRET-new", "output_device_name": "A much longer device name"})");

    if (how == QLatin1String("blocked-directory")) {
        // The directory's place is taken by a regular file: even root cannot create it.
        const QString blocker = dir(QStringLiteral("blocker"));
        write_bytes(blocker, "a file");
        config::set_config_path(QDir(blocker).filePath(QStringLiteral("sub/.vantri_config.json")));
        const vantri::Failure failure = failed_save(next);
        QCOMPARE(failure.kind, QStringLiteral("ConfigWriteError"));
        QVERIFY2(failure.message.contains(QDir(blocker).filePath(QStringLiteral("sub"))),
                 qPrintable(failure.message));
        QVERIFY(!failure.message.contains(QLatin1String(SECRET_MARK)));
        QCOMPARE(read_bytes(blocker), QByteArray("a file"));
        return;
    }

    // The secret key exists already: the failure comes from writing the file.
    config::save_config(json(R"({"token": "tok-SECRET-old", "output_device_name": "Old"})"));
    if (how == QLatin1String("file-size-limit-unreadable"))
        write_bytes(path(), "not JSON at all");
    const QByteArray old = read_bytes(path());
    const QString config_dir = QFileInfo(path()).path();

    vantri::Failure failure;
    if (how == QLatin1String("read-only-directory")) {
        if (::geteuid() == 0)
            QSKIP("permissions do not stop root");
        QVERIFY(::chmod(QFile::encodeName(config_dir).constData(), 0500) == 0);
        failure = failed_save(next);
        ::chmod(QFile::encodeName(config_dir).constData(), 0700);
    } else {
        // Writes past this size fail (EFBIG), for root too.
        struct rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        struct rlimit limited = saved;
        limited.rlim_cur = 16;
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        failure = failed_save(next);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }

    QCOMPARE(failure.kind, QStringLiteral("ConfigWriteError"));
    QVERIFY2(failure.message.contains(path()), qPrintable(failure.message));
    QVERIFY(!failure.message.contains(QLatin1String(SECRET_MARK)));
    QCOMPARE(read_bytes(path()), old);
    // No half-written file and nothing kept aside is left behind.
    QCOMPARE(QDir(config_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".vantri_config.json")});
    QCOMPARE(capture_->lines_at(QStringLiteral("WARNING")), QStringList());
}

void TestConfigFile::deep_nesting_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("readable");

    QTest::newRow("512 levels: read") << nested(config::MAX_NESTING) << true;
    QTest::newRow("512 levels of objects: read") << nested(config::MAX_NESTING, true) << true;
    QTest::newRow("513 levels: unreadable") << nested(config::MAX_NESTING + 1) << false;
    QTest::newRow("100,000 levels of arrays") << nested(100000) << false;
    QTest::newRow("100,000 levels of objects") << nested(100000, true) << false;
    QTest::newRow("100,000 levels, never closed") << nested(100000, false, false) << false;
    QTest::newRow("brackets in text do not nest")
        << QByteArray("{\"output_device_name\": \"Speakers\", \"x\": \"\\\"") + QByteArray(100000, '[') +
               QByteArray("\\\\\", \"y\": [\"{\\\"{\"]}")
        << true;
}

// A file nested beyond reason counts as unreadable, like text that is not JSON: the token prompt's
// save then keeps it aside, and nothing (parsing, copying, comparing, writing, destroying) ever
// walks down its nesting.
void TestConfigFile::deep_nesting() {
    QFETCH(QByteArray, file);
    QFETCH(bool, readable);
    const QString kept = path() + QStringLiteral(".unreadable");
    write_bytes(path(), file);
    QVERIFY(set_mode(path(), 0644));

    ConfigObject loaded = config::load_config();
    QCOMPARE(read_bytes(path()), file); // reading never rewrites
    if (readable) {
        QCOMPARE(dumped(loaded), dumped(json(file)));
        // Every operation on the deepest value the file may hold.
        const ConfigObject copy = loaded;
        QVERIFY(copy == loaded);
        config::set_text_member(loaded, config::TOKEN, QStringLiteral("tok-SECRET-deep"));
        config::save_config(loaded);
        QVERIFY(!QFile::exists(kept));
        QVERIFY(config::load_config() == loaded);
        QCOMPARE(capture_->text(), QString());
        return;
    }
    QVERIFY(loaded.empty());
    QCOMPARE(capture_->text(), QString()); // silently

    // As the token prompt stores its answer.
    config::set_text_member(loaded, config::TOKEN, QStringLiteral("tok-SECRET-deep"));
    config::save_config(loaded);
    QCOMPARE(read_bytes(kept), file);
    QCOMPARE(mode_of(kept), mode_t(0600));
    QCOMPARE(dumped(config::load_config()), dumped(json(R"({"token": "tok-SECRET-deep"})")));
    QCOMPARE(warnings_containing(kept).size(), 1);
}

QTEST_GUILESS_MAIN(TestConfigFile)
#include "test_config_file.moc"
