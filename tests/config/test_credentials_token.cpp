#include "app/failure.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "platform/secrets/secret_protector.h"
#include "tests/config/test_credentials_support.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace vantri;
using namespace vantri::test;

namespace {

enum class Answer { Confirm, Cancel, Close };

// Plays the user at the token prompt: waits for the modal text prompt, notes how it looks, then
// types the answer and presses Return, or presses Escape, or closes the window.
class PromptDriver : public QObject {
public:
    PromptDriver(Answer answer, QString text) : answer_(answer), text_(std::move(text)) {
        connect(&timer_, &QTimer::timeout, this, &PromptDriver::look);
        timer_.start(20);
    }

    int shown = 0;
    QString title, label, initial_text;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    bool has_parent = false;
    bool modal = false;

private:
    static QInputDialog* find_prompt() {
        if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget()))
            return dialog;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QInputDialog*>(widget); dialog && dialog->isVisible())
                return dialog;
        return nullptr;
    }

    void look() {
        QInputDialog* dialog = find_prompt();
        if (!dialog || dialog == handled_)
            return;
        handled_ = dialog;
        ++shown;
        title = dialog->windowTitle();
        label = dialog->labelText();
        initial_text = dialog->textValue();
        has_parent = dialog->parentWidget() != nullptr;
        modal = dialog->isModal();
        auto* edit = dialog->findChild<QLineEdit*>();
        echo = edit ? edit->echoMode() : QLineEdit::Normal;
        switch (answer_) {
        case Answer::Confirm:
            QTest::keyClicks(edit, text_);
            QTest::keyClick(edit, Qt::Key_Return);
            break;
        case Answer::Cancel:
            QTest::keyClick(edit, Qt::Key_Escape);
            break;
        case Answer::Close:
            dialog->close();
            break;
        }
        // A prompt that did not take the answer would hang the suite: end it the hard way.
        if (QPointer<QInputDialog> still(dialog); still && still->isVisible())
            still->reject();
    }

    Answer answer_;
    QString text_;
    QTimer timer_;
    QPointer<QInputDialog> handled_;
};

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestCredentialsToken : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { fixture_.init_suite(); }
    void init() { fixture_.init_case(); }

    void stored_token_is_used_trimmed_data();
    void stored_token_is_used_trimmed();
    void prompt_answered_data();
    void prompt_answered();
    void failed_save_escapes();

private:
    CredentialsFixture fixture_;
};

void TestCredentialsToken::stored_token_is_used_trimmed_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("through_save"); // stored protected, as the program writes it
    QTest::addColumn<QString>("expected");

    QTest::newRow("protected, blanks around")
        << QByteArray(R"({"a":"1","token":"  tok-SECRET-1 \t","b":"2"})") << true
        << QStringLiteral("tok-SECRET-1");
    QTest::newRow("plain hand edit, blanks around")
        << QByteArray("{\n\"token\": \"\\n tok-SECRET-2  \"\n}") << false << QStringLiteral("tok-SECRET-2");
    QTest::newRow("no blanks") << QByteArray(R"({"token":"tok-SECRET-3"})") << true
                               << QStringLiteral("tok-SECRET-3");
}

void TestCredentialsToken::stored_token_is_used_trimmed() {
    QFETCH(QByteArray, file);
    QFETCH(bool, through_save);
    QFETCH(QString, expected);

    if (through_save)
        config::save_config(json(file));
    else
        QVERIFY(write_bytes(fixture_.config_path(), file));
    const QByteArray before = read_bytes(fixture_.config_path());
    fixture_.mark_log();

    PromptDriver driver(Answer::Cancel, QString());
    QCOMPARE(config::load_or_prompt_token(), expected);
    QCoreApplication::processEvents();
    QCOMPARE(driver.shown, 0);
    if (through_save) {
        QCOMPARE(read_bytes(fixture_.config_path()), before); // not rewritten
    } else {
        // A token pasted in by hand is protected by the read, as it stood: not trimmed.
        const QString stored = QString::fromStdString(stored_form(fixture_.config_path()).value("token", ""));
        QVERIFY2(platform::SecretProtector::is_protected(stored), qPrintable(stored));
        QCOMPARE(config::text_member(config::load_config(), config::TOKEN),
                 config::text_member(json(file), config::TOKEN));
        const QByteArray protected_file = read_bytes(fixture_.config_path());
        QCOMPARE(config::load_or_prompt_token(), expected);
        QCOMPARE(read_bytes(fixture_.config_path()), protected_file);
    }
    QCOMPARE(fixture_.messages(), QStringList());
    fixture_.check_no_leak({expected});
}

void TestCredentialsToken::prompt_answered_data() {
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected"); // empty: nothing stored
    QTest::addColumn<QStringList>("members");

    const QByteArray blank_token = R"({"a":"1","token":" \t ","b":"2"})";
    const QString typed = QStringLiteral("  tok-SECRET-typed   ");
    const QString token = QStringLiteral("tok-SECRET-typed");

    QTest::newRow("no file: stored") << QByteArray() << Answer::Confirm << typed << token
                                     << QStringList{QStringLiteral("token")};
    QTest::newRow("white-space token: replaced in its place")
        << blank_token << Answer::Confirm << typed << token
        << QStringList{QStringLiteral("a"), QStringLiteral("token"), QStringLiteral("b")};
    QTest::newRow("empty token: replaced in its place")
        << QByteArray(R"({"token":"","b":"2"})") << Answer::Confirm << typed << token
        << QStringList{QStringLiteral("token"), QStringLiteral("b")};
    QTest::newRow("token not text: replaced in its place")
        << QByteArray(R"({"token":5,"b":{"c":[1]}})") << Answer::Confirm << typed << token
        << QStringList{QStringLiteral("token"), QStringLiteral("b")};
    QTest::newRow("no token member: added at the end")
        << QByteArray(R"({"output_device_name":"Speakers","input_device_name":"Mic"})") << Answer::Confirm
        << typed << token
        << QStringList{QStringLiteral("output_device_name"), QStringLiteral("input_device_name"),
                       QStringLiteral("token")};
    QTest::newRow("unreadable file: prompt shown") << QByteArray("not json at all") << Answer::Confirm
                                                   << typed << token << QStringList{QStringLiteral("token")};

    QTest::newRow("cancelled, no file")
        << QByteArray() << Answer::Cancel << typed << QString() << QStringList();
    QTest::newRow("cancelled, white-space token")
        << blank_token << Answer::Cancel << typed << QString() << QStringList();
    QTest::newRow("closed") << blank_token << Answer::Close << typed << QString() << QStringList();
    QTest::newRow("white-space answer, no file")
        << QByteArray() << Answer::Confirm << QStringLiteral(" \t  ") << QString() << QStringList();
    QTest::newRow("white-space answer, white-space token")
        << blank_token << Answer::Confirm << QStringLiteral("   ") << QString() << QStringList();
    QTest::newRow("empty answer") << blank_token << Answer::Confirm << QString() << QString()
                                  << QStringList();
}

void TestCredentialsToken::prompt_answered() {
    QFETCH(QByteArray, file);
    QFETCH(Answer, answer);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QFETCH(QStringList, members);

    if (!file.isEmpty())
        QVERIFY(write_bytes(fixture_.config_path(), file));
    const QByteArray before = read_bytes(fixture_.config_path());
    fixture_.mark_log();

    PromptDriver driver(answer, typed);
    QCOMPARE(config::load_or_prompt_token(), expected);

    QCOMPARE(driver.shown, 1);
    QCOMPARE(driver.title, QStringLiteral("Enter Auth Token"));
    QCOMPARE(driver.label, QStringLiteral("Paste your Vantri AUTH_TOKEN:"));
    QCOMPARE(driver.initial_text, QString());
    QCOMPARE(driver.echo, QLineEdit::Password);
    QVERIFY(!driver.has_parent);
    QVERIFY(driver.modal);

    if (expected.isEmpty()) {
        // Nothing written, nothing logged.
        QCOMPARE(read_bytes(fixture_.config_path()), before);
        QCOMPARE(QFileInfo::exists(fixture_.config_path()), !file.isEmpty());
        QCOMPARE(fixture_.messages(), QStringList());
    } else {
        const config::ConfigObject stored = stored_form(fixture_.config_path());
        QCOMPARE(member_names(stored), members);
        const QString stored_token = QString::fromStdString(stored.value("token", std::string()));
        QVERIFY2(platform::SecretProtector::is_protected(stored_token), qPrintable(stored_token));
        QCOMPARE(config::text_member(config::load_config(), config::TOKEN), std::optional<QString>(expected));
        // The other members keep their values.
        const config::ConfigObject old = parsed(file);
        for (const QString& name : members)
            if (name != QLatin1String("token"))
                QCOMPARE(QString::fromStdString(stored.at(name.toStdString()).dump()),
                         QString::fromStdString(old.at(name.toStdString()).dump()));
        // The next start takes the stored token without asking.
        PromptDriver again(Answer::Cancel, QString());
        QCOMPARE(config::load_or_prompt_token(), expected);
        QCoreApplication::processEvents();
        QCOMPARE(again.shown, 0);
        // Only the keeping aside of an unreadable file is worth a line.
        for (const QString& line : fixture_.messages())
            QVERIFY2(line.contains(QLatin1String(".unreadable")), qPrintable(line));
    }
    fixture_.check_no_leak({typed.trimmed()});
}

void TestCredentialsToken::failed_save_escapes() {
    // A regular file where the configuration's folder would have to be.
    QVERIFY(write_bytes(fixture_.case_path(QStringLiteral("blocker")), "x"));
    config::set_config_path(fixture_.case_path(QStringLiteral("blocker/.vantri_config.json")));
    fixture_.mark_log();

    PromptDriver driver(Answer::Confirm, QStringLiteral("tok-SECRET-unsaved"));
    Failure failure;
    try {
        config::load_or_prompt_token();
    } catch (const VantriError& error) {
        failure = error.failure();
    }
    QCOMPARE(driver.shown, 1);
    QCOMPARE(failure.kind, QStringLiteral("ConfigWriteError"));
    QVERIFY(!failure.message.contains(QLatin1String("tok-SECRET-unsaved")));
    fixture_.check_no_leak({QStringLiteral("tok-SECRET-unsaved")});
}

QTEST_MAIN(TestCredentialsToken)
#include "test_credentials_token.moc"
