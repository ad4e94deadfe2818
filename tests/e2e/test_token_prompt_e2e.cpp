#include "program_run.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace vantri::test;

namespace {

const QString TOKEN = QStringLiteral("tok-SECRET-e2e-3f9a");
// The demo keys the stand-in hands out, which no log line may show either.
const QStringList DEMO_KEYS = {QStringLiteral("standin-azure-key-7c1f04b2d9e3"),
                               QStringLiteral("sk_standin_eleven_5b8e2a91c4d7")};
const QString PROMPT_TITLE = QStringLiteral("Enter Auth Token");
const QString OVERLAY_TITLE = QStringLiteral("Vantri");

// Gives the window the keyboard, as a click of the user's would. Keys are then sent as real key
// events to whatever has the focus: events sent to a window id could reach a later window that
// got the same id (the X server hands ids out again).
bool focus(unsigned long window) {
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)});
}

// Presses a key in the prompt. The prompt may close between the key's press and its release, so
// whether it worked is judged by what follows.
void press(unsigned long window, const QString& key) {
    focus(window);
    xdotool({QStringLiteral("key"), key});
}

// A window that has just been mapped may not take keys yet: give it a moment first.
constexpr int SETTLE_MS = 500;

// Presses Escape on the prompt until it is gone (a key sent before it was ready is lost).
bool dismiss_prompt(const X11Window& prompt, qint64 pid) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTest::qWait(attempt == 0 ? SETTLE_MS : 250);
        press(prompt.id, QStringLiteral("Escape"));
        QTest::qWait(250);
        if (!find_window(prompt.title, pid).has_value())
            return true;
    }
    return false;
}

// Types into the prompt the way a user would and presses Return.
bool answer_prompt(unsigned long window, const QString& text) {
    QTest::qWait(SETTLE_MS);
    if (!focus(window) ||
        !xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text}))
        return false;
    press(window, QStringLiteral("Return"));
    return true;
}

QJsonObject config_file(const ProgramRun& run) {
    QFile file(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QByteArray config_bytes(const ProgramRun& run) {
    QFile file(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How many of the stand-in's request lines so far hold the text; polls up to timeout_ms for `want`.
int count_lines(StandinProcess& standin, const QString& text, int want = 0, int timeout_ms = 0) {
    QElapsedTimer clock;
    clock.start();
    int count = 0;
    do {
        standin.wait_for_line(QString(), 0); // takes what the pipe holds
        count = static_cast<int>(standin.request_lines().filter(text).size());
    } while (count < want && clock.elapsed() < timeout_ms);
    return count;
}

QString config_path(const ProgramRun& run) {
    return QDir(run.home()).filePath(QStringLiteral(".vantri_config.json"));
}

QFileDevice::Permissions permissions_of(const QString& path) {
    return QFileInfo(path).permissions() &
           (QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup |
            QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
            QFileDevice::WriteOther | QFileDevice::ExeOther);
}
constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadUser | QFileDevice::WriteUser;

void close_and_expect_status_zero(ProgramRun& run, unsigned long window) {
    QVERIFY(request_close(window));
    QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
    QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
    // Keep what it wrote before the next start replaces the process.
    run.standard_error();
    run.standard_output();
}

void expect_no_secret_shown(ProgramRun& run) {
    const QString log = run.log_text();
    const QString console = run.standard_error() + run.standard_output();
    for (const QString& secret : QStringList{TOKEN} + DEMO_KEYS) {
        QVERIFY2(!log.contains(secret), qPrintable(log));
        QVERIFY2(!console.contains(secret), qPrintable(console));
    }
}

} // namespace

class TestTokenPromptE2E : public QObject {
    Q_OBJECT
private slots:
    void confirmed_token_is_stored_and_asked_only_once() {
        StandinProcess standin;
        QVERIFY(standin.start({QStringLiteral("--token"), TOKEN}));
        ProgramRun run;
        standin.point_at_me(run.environment());

        // No configuration file: the prompt comes first, before the overlay.
        run.start();
        const auto prompt = wait_for_window(PROMPT_TITLE, run.process().processId(), 20000);
        QVERIFY2(prompt.has_value(), qPrintable(run.standard_error()));
        QVERIFY(!find_window(OVERLAY_TITLE, run.process().processId()).has_value());
        QVERIFY(answer_prompt(prompt->id, TOKEN));

        const auto overlay = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(overlay.has_value(), qPrintable(run.standard_error()));
        QCOMPARE(count_lines(standin, QStringLiteral("GET /get-keys 200"), 1, 5000), 1);
        // Stored, protected: never in the clear.
        const QString stored = config_file(run).value(QStringLiteral("token")).toString();
        QVERIFY2(stored.startsWith(QLatin1String("protected:")), qPrintable(stored));
        QVERIFY(!config_bytes(run).contains(TOKEN.toUtf8()));
        close_and_expect_status_zero(run, overlay->id);
        QVERIFY(!run.log_text().contains(QLatin1String("Failed to fetch demo keys")));

        // The next start takes the stored token: the overlay comes straight away.
        const QByteArray file_before = config_bytes(run);
        run.start();
        const auto again = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(again.has_value(), qPrintable(run.standard_error()));
        QVERIFY(!find_window(PROMPT_TITLE, run.process().processId(), false).has_value());
        QCOMPARE(count_lines(standin, QStringLiteral("GET /get-keys 200"), 2, 5000), 2);
        QCOMPARE(config_bytes(run), file_before);
        close_and_expect_status_zero(run, again->id);
        expect_no_secret_shown(run);
    }

    // {"x": [[[...]]]} nested 100,000 deep and no token: the file counts as unreadable. The prompt's
    // answer is stored in a new file, the old one kept aside, and the next start goes straight on.
    void deeply_nested_file_is_kept_aside_and_the_answer_stored() {
        StandinProcess standin;
        QVERIFY(standin.start({QStringLiteral("--token"), TOKEN}));
        ProgramRun run;
        standin.point_at_me(run.environment());
        const QByteArray deep = "{\"x\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
        QFile file(config_path(run));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(deep), deep.size());
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup |
                                    QFileDevice::ReadOther));

        run.start();
        const auto prompt = wait_for_window(PROMPT_TITLE, run.process().processId(), 20000);
        QVERIFY2(prompt.has_value(), qPrintable(run.end_report()));
        QVERIFY(answer_prompt(prompt->id, TOKEN));
        const auto overlay = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(overlay.has_value(), qPrintable(run.end_report()));
        QCOMPARE(count_lines(standin, QStringLiteral("GET /get-keys 200"), 1, 5000), 1);
        close_and_expect_status_zero(run, overlay->id);

        const QString kept = config_path(run) + QStringLiteral(".unreadable");
        QFile kept_file(kept);
        QVERIFY(kept_file.open(QIODevice::ReadOnly));
        QVERIFY(kept_file.readAll() == deep);
        QCOMPARE(permissions_of(kept), OWNER_ONLY);
        QCOMPARE(permissions_of(config_path(run)), OWNER_ONLY);
        const QJsonObject stored = config_file(run);
        QCOMPARE(stored.keys(), QStringList{QStringLiteral("token")});
        QVERIFY(stored.value(QStringLiteral("token")).toString().startsWith(QLatin1String("protected:")));
        QVERIFY(run.log_text().contains(
            QStringLiteral(" WARNING Configuration file %1 could not be read; it is kept as %2")
                .arg(config_path(run), kept)));

        run.start();
        const auto again = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(again.has_value(), qPrintable(run.end_report()));
        QVERIFY(!find_window(PROMPT_TITLE, run.process().processId(), false).has_value());
        QCOMPARE(count_lines(standin, QStringLiteral("GET /get-keys 200"), 2, 5000), 2);
        close_and_expect_status_zero(run, again->id);
        expect_no_secret_shown(run);
    }

    void cancelled_prompt_fetches_nothing_and_asks_again() {
        StandinProcess standin;
        QVERIFY(standin.start({QStringLiteral("--token"), TOKEN}));
        ProgramRun run;
        standin.point_at_me(run.environment());

        run.start();
        const auto prompt = wait_for_window(PROMPT_TITLE, run.process().processId(), 20000);
        QVERIFY2(prompt.has_value(), qPrintable(QStringLiteral("state %1, exit %2: %3")
                                                    .arg(int(run.process().state()))
                                                    .arg(run.process().exitCode())
                                                    .arg(run.standard_error())));
        QVERIFY(dismiss_prompt(*prompt, run.process().processId()));

        // The program goes on without keys.
        const auto overlay = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(overlay.has_value(), qPrintable(run.standard_error()));
        QVERIFY(run.log_text().contains(QLatin1String(" ERROR Missing AUTH_TOKEN. Demo keys not fetched.")));
        // The overlay's own requests came after the keys' turn; none went to the key service.
        QVERIFY(count_lines(standin, QStringLiteral("voices/list 200"), 1, 5000) >= 1);
        QCOMPARE(count_lines(standin, QStringLiteral("/get-keys")), 0);
        QVERIFY(config_file(run).isEmpty());
        close_and_expect_status_zero(run, overlay->id);

        // Asked again at the next start.
        run.start();
        const auto asked_again = wait_for_window(PROMPT_TITLE, run.process().processId(), 20000);
        QVERIFY2(asked_again.has_value(), qPrintable(QStringLiteral("state %1, exit %2: %3")
                                                         .arg(int(run.process().state()))
                                                         .arg(run.process().exitCode())
                                                         .arg(run.standard_error())));
        QVERIFY(dismiss_prompt(*asked_again, run.process().processId()));
        const auto overlay_again = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY(overlay_again.has_value());
        close_and_expect_status_zero(run, overlay_again->id);
        expect_no_secret_shown(run);
    }
};

// A Gui application keeps the test connected to the X server for its whole run.
QTEST_MAIN(TestTokenPromptE2E)
#include "test_token_prompt_e2e.moc"
