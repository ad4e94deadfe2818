#include "app/failure.h"
#include "app/log.h"
#include "app/vantri_application.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "log_capture.h"
#include "mic_feed.h"
#include "sink_devices.h"
#include "sink_recorder.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_out/tts_worker.h"
#include "standin_scripts.h"
#include "tests/config/stderr_capture.h"
#include "tools/standin/standin_server.h"
#include "ui/help_dialog.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>
#include <optional>

using namespace vantri;
using namespace vantri::test;
using standin::Route;
using vantri::ui::HelpDialog;
using vantri::ui::VoiceBotOverlay;

namespace {

// The access token the stand-in key service takes; a secret like the keys.
constexpr char TOKEN[] = "tok-help-SECRET-41d7c0";
// The third output of the test sound server: the sink behind the virtual microphone (MIC_FEED_SINK).
constexpr char MIC_FEED_DESCRIPTION[] = "Vantri Microphone Feed";

// Word gaps of the synthetic voice are shorter than this: one sentence is one segment.
constexpr int BRIDGE_MS = 400;
constexpr int HEAR_TIMEOUT_MS = 30000;
constexpr char SHORT_SENTENCE[] = "Where does this sentence go?";
constexpr char LONG_SENTENCE[] =
    "This sentence is long enough to move from one output to another while it is being spoken, "
    "and it goes on a little further still.";

QString text(const char* value) {
    return QString::fromUtf8(value);
}

// A member's text, or NONE when the member is missing.
const QString NONE = QStringLiteral("(no such member)");
QString member_text(const config::ConfigObject& object, const char* name) {
    return config::text_member(object, name).value_or(NONE);
}

// The height a list of these outputs asks for in the application's look, before any window's style
// sheet reaches it: so the dialog measures its list while it builds the Settings tab.
int unstyled_list_height(const QList<QAudioDevice>& outputs) {
    QWidget holder;
    QComboBox list(&holder);
    for (const QAudioDevice& device : outputs)
        list.addItem(device.description());
    return list.sizeHint().height();
}

QJsonObject demo_keys() {
    return QJsonObject{{QStringLiteral("azure_key"), text(standin::DEMO_AZURE_KEY)},
                       {QStringLiteral("azure_region"), text(standin::DEMO_AZURE_REGION)},
                       {QStringLiteral("eleven_key"), text(standin::DEMO_ELEVEN_KEY)}};
}

// What a key prompt showed when it came up.
struct PromptSeen {
    QString title;
    QString label;
    QString initial_text;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
};

// Answers the next key prompt the way a user does: once it is up and has the keyboard, real key
// events (XTEST, through xdotool, to whatever window has the input focus) type the answer and
// press Return, or press Escape. It works from timers, since the prompt runs its own modal loop
// inside the click that opened it.
class PromptAnswer : public QObject {
public:
    enum class Action { Confirm, Cancel };

    PromptAnswer(QString typed, Action action) : typed_(std::move(typed)), action_(action) {
        connect(&timer_, &QTimer::timeout, this, &PromptAnswer::poll);
        clock_.start();
        timer_.start(20);
    }

    ~PromptAnswer() override {
        if (process_)
            process_->waitForFinished(10000);
    }

    // Whether the prompt was answered and has closed. Asked once the click that opened it has
    // returned: the prompt's loop may have ended before the timers saw it close.
    bool done() const {
        return error_.isEmpty() &&
               (state_ == State::Done || ((state_ == State::Pressing || state_ == State::Closing) &&
                                          (!prompt_ || !prompt_->isVisible())));
    }
    QString error() const {
        if (!error_.isEmpty())
            return error_;
        return QStringLiteral("the prompt was not answered (state %1)").arg(int(state_));
    }
    // What the prompt showed when it came up.
    PromptSeen seen;

private:
    enum class State { Waiting, Focusing, Typing, Pressing, Closing, Done };

    void start_xdotool(const QStringList& arguments) {
        process_ = std::make_unique<QProcess>();
        process_->start(QStringLiteral("xdotool"), arguments);
    }
    bool xdotool_finished() const { return !process_ || process_->state() == QProcess::NotRunning; }
    QLineEdit* line() const { return prompt_ ? prompt_->findChild<QLineEdit*>() : nullptr; }

    void fail(const QString& why) {
        // A prompt left open would hold the click that opened it for good.
        if (!prompt_)
            prompt_ = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        QWidget* focus = QApplication::focusWidget();
        error_ = why + QStringLiteral(" (prompt %1, exposed %2, keyboard at %3)")
                           .arg(prompt_ ? QStringLiteral("up") : QStringLiteral("not up"))
                           .arg(prompt_ && prompt_->windowHandle() && prompt_->windowHandle()->isExposed())
                           .arg(focus ? QString::fromLatin1(focus->metaObject()->className())
                                      : QStringLiteral("nothing"));
        if (prompt_)
            prompt_->reject();
        finish();
    }
    void finish() {
        state_ = State::Done;
        timer_.stop();
    }

    void poll() {
        if (clock_.elapsed() > 40000)
            return fail(QStringLiteral("timed out in state %1").arg(int(state_)));
        switch (state_) {
        case State::Waiting: {
            auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!prompt || !prompt->isVisible() || !prompt->windowHandle() ||
                !prompt->windowHandle()->isExposed())
                return;
            prompt_ = prompt;
            seen = PromptSeen{prompt->windowTitle(), prompt->labelText(), prompt->textValue(),
                              prompt->textEchoMode()};
            start_xdotool(
                {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(prompt->winId())});
            state_ = State::Focusing;
            return;
        }
        case State::Focusing:
            // Keys typed before the line has the keyboard would be lost.
            if (!xdotool_finished() || !line() || QApplication::focusWidget() != line() ||
                QGuiApplication::focusWindow() != prompt_->windowHandle())
                return;
            // Whatever the user then does, the answer is typed first.
            if (!typed_.isEmpty()) {
                start_xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"),
                               QStringLiteral("--"), typed_});
                state_ = State::Typing;
            } else {
                press();
            }
            return;
        case State::Typing:
            if (!xdotool_finished() || !line() || line()->text() != typed_)
                return;
            press();
            return;
        case State::Pressing:
            if (xdotool_finished()) {
                state_ = State::Closing;
                closing_clock_.start();
            }
            return;
        case State::Closing:
            if (!prompt_ || !prompt_->isVisible())
                return finish();
            if (closing_clock_.elapsed() > 5000)
                return fail(QStringLiteral("the prompt did not close on its key"));
            return;
        case State::Done:
            return;
        }
    }

    void press() {
        start_xdotool({QStringLiteral("key"),
                       action_ == Action::Confirm ? QStringLiteral("Return") : QStringLiteral("Escape")});
        state_ = State::Pressing;
    }

    QString typed_;
    Action action_;
    State state_ = State::Waiting;
    QPointer<QInputDialog> prompt_;
    std::unique_ptr<QProcess> process_;
    QTimer timer_;
    QElapsedTimer clock_, closing_clock_;
    QString error_;
};

} // namespace

class TestHelpDialog : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_{[] {
        standin::Settings settings;
        settings.key_service_token = TOKEN;
        return settings;
    }()};
    QTemporaryDir home_;
    QTemporaryDir audio_;
    LogCapture log_;
    SinkRecorder speakers_{text(SPEAKERS_SINK)};
    SinkRecorder headset_{text(HEADSET_SINK)};
    SinkRecorder mic_feed_{text(MIC_FEED_SINK)};
    MicFeed mic_;
    std::unique_ptr<VoiceBotOverlay> overlay_;
    std::unique_ptr<HelpDialog> dialog_;

    QString config_path() const { return home_.filePath(QStringLiteral(".vantri_config.json")); }

    QByteArray config_bytes() const {
        QFile file(config_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void write_config_bytes(const QByteArray& bytes) {
        QFile file(config_path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // Makes every save fail: the file's folder would have to be made inside a plain file (which
    // fails for root too).
    void break_config_saving() {
        const QString blocker = home_.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        config::set_config_path(blocker + QStringLiteral("/.vantri_config.json"));
    }

    // The overlay as start-up builds it: the keys in force worked out from the demo keys and the file.
    void make_overlay(const QJsonObject& cloud_keys = demo_keys(), const QString& token = text(TOKEN)) {
        const config::EffectiveKeys keys = config::get_effective_keys(cloud_keys);
        overlay_ = std::make_unique<VoiceBotOverlay>(cloud_keys, keys,
                                                     audio_.filePath(QStringLiteral("tts_{n}.mp3")), token);
        overlay_->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay_.get()));
    }

    void open_dialog() {
        dialog_ = std::make_unique<HelpDialog>(*overlay_);
        dialog_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    QList<SinkRecorder*> recorders() { return {&speakers_, &headset_, &mic_feed_}; }

    // What each output heard since the mark, and what was logged, for failure messages.
    QString sound_report() {
        QString report;
        for (SinkRecorder* recorder : recorders())
            report += recorder->describe(BRIDGE_MS) + QLatin1Char('\n');
        return report + QStringLiteral("log:\n") + log_.text();
    }

    // Waits until a sentence has been heard out: sound on some sink, then, with nothing left to
    // play, a second of quiet on all.
    void wait_until_heard() {
        QElapsedTimer clock;
        clock.start();
        const auto any_sound = [&] {
            for (SinkRecorder* recorder : recorders())
                if (recorder->sound_ms() > 300)
                    return true;
            return false;
        };
        while (!any_sound() && clock.elapsed() < HEAR_TIMEOUT_MS)
            QTest::qWait(50);
        QVERIFY2(any_sound(), qPrintable(QStringLiteral("nothing was heard\n") + sound_report()));
        const auto quiet = [&] {
            if (overlay_->is_playing() || !overlay_->play_queue().isEmpty())
                return false;
            for (SinkRecorder* recorder : recorders()) {
                const QList<SoundSegment> heard = recorder->segments(BRIDGE_MS);
                if (!heard.isEmpty() && recorder->recorded_ms() - heard.last().end_ms < 1000)
                    return false;
            }
            return true;
        };
        while (!quiet() && clock.elapsed() < 2 * HEAR_TIMEOUT_MS)
            QTest::qWait(50);
        QVERIFY2(quiet(), qPrintable(QStringLiteral("the sound did not end\n") + sound_report()));
    }

    void mark_recordings() {
        for (SinkRecorder* recorder : recorders())
            recorder->mark();
    }

    // Speaks a sentence as Enter in the input line does and tells which sinks heard it.
    QStringList speak_and_listen(const QString& sentence) {
        mark_recordings();
        overlay_->input->setText(sentence);
        overlay_->on_speak();
        wait_until_heard();
        QStringList sinks;
        if (speakers_.sound_ms() > 0)
            sinks << text(SPEAKERS_SINK);
        if (headset_.sound_ms() > 0)
            sinks << text(HEADSET_SINK);
        if (mic_feed_.sound_ms() > 0)
            sinks << text(MIC_FEED_SINK);
        return sinks;
    }

    // Opens the output list and clicks an entry, as a user does.
    void choose_output(int index) {
        QComboBox* list = dialog_->output_dd;
        QVERIFY(list);
        list->showPopup();
        QAbstractItemView* view = list->view();
        QTRY_VERIFY(view->isVisible() && view->window()->windowHandle() &&
                    view->window()->windowHandle()->isExposed());
        // A release right after the popup opened is taken as the end of the click that opened it.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        const QPoint centre = view->visualRect(view->model()->index(index, 0)).center();
        QTest::mouseMove(view->viewport(), centre);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
        QTRY_VERIFY(!view->isVisible());
    }

    // Clicks a button of the dialog that opens a key prompt, and answers the prompt.
    // Clicks a button of the dialog that opens a key prompt, and answers the prompt.
    PromptSeen answer_key_prompt(QPushButton* button, const QString& typed, PromptAnswer::Action action) {
        PromptAnswer answer(typed, action);
        // Returns once the prompt is answered and the action that opened it has run.
        QTest::mouseClick(button, Qt::LeftButton);
        if (!answer.done())
            QTest::qFail(qPrintable(answer.error()), __FILE__, __LINE__);
        return answer.seen;
    }

    int count(Route route) const { return int(server_.requests(route).size()); }

    // Waits for audio from the microphone on a recognition connection (any when 0), recorded since
    // the last clearing of the records.
    bool wait_for_recognition_audio(quint64 connection) {
        return server_.speech().wait_for(
            [connection](const QList<standin::SpeechFrame>& frames) {
                for (const standin::SpeechFrame& frame : frames)
                    if (frame.from_client && frame.kind == standin::SpeechFrame::Kind::Binary &&
                        frame.content_type.isEmpty() && !frame.body.isEmpty() &&
                        (connection == 0 || frame.connection == connection))
                        return true;
                return false;
            },
            20000);
    }
    // Waits for a recognition connection to be closed by the program with the code.
    bool wait_for_client_close(int code) {
        return server_.speech().wait_for(
            [code](const QList<standin::SpeechFrame>& frames) {
                for (const standin::SpeechFrame& frame : frames)
                    if (frame.from_client && frame.kind == standin::SpeechFrame::Kind::Close &&
                        frame.close_code == code)
                        return true;
                return false;
            },
            20000);
    }

    void expect_not_shown_anywhere(const QString& secret, StderrCapture& console) {
        QVERIFY(!secret.isEmpty());
        QVERIFY2(!log_.text().contains(secret), "a secret reached the log file");
        QVERIFY2(!console.text().contains(secret), "a secret reached standard error");
        QVERIFY2(!config_bytes().contains(secret.toUtf8()),
                 "a secret is in the configuration file in the clear");
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_KEY_SERVICE_URL", server_.key_service_url().toEncoded());
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
        // The key that seals secrets lives in a key file of this home (no Secret Service here).
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        log::init_console();
        ui::apply_look(*qApp);

        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        QStringList names;
        for (const QAudioDevice& device : outputs)
            names << device.description();
        QCOMPARE(names, (QStringList{text(SPEAKERS_DESCRIPTION), text(HEADSET_DESCRIPTION),
                                     text(MIC_FEED_DESCRIPTION)}));
        for (SinkRecorder* recorder : recorders())
            QVERIFY2(recorder->start(), qPrintable(recorder->error_text()));
    }

    void init() {
        server_.state().reset();
        config::set_config_path(config_path());
        QFile::remove(config_path());
        log_.mark();
    }

    void cleanup() {
        dialog_.reset();
        overlay_.reset();
        config::set_config_path(config_path());
        server_.state().reset();
    }

    // --- what the dialog is made of ---

    void settings_tab_rows_buttons_and_heights() {
        make_overlay();
        dialog_ = std::make_unique<HelpDialog>(*overlay_);
        QCOMPARE(dialog_->windowTitle(), QStringLiteral("Help & Settings"));
        QCOMPARE(dialog_->parentWidget(), static_cast<QWidget*>(overlay_.get()));
        QVERIFY(dialog_->isModal());
        // Over the overlay, at its place and size.
        QCOMPARE(dialog_->geometry(), overlay_->geometry());

        QCOMPARE(dialog_->tabs->count(), 2);
        QCOMPARE(dialog_->tabs->tabText(0), QStringLiteral("Settings"));
        QCOMPARE(dialog_->tabs->tabText(1), QStringLiteral("Shortcuts"));
        auto* form = qobject_cast<QFormLayout*>(dialog_->tabs->widget(0)->layout());
        QVERIFY(form);
        QCOMPARE(form->rowCount(), 4);
        const auto label_of = [&](int row) {
            QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
            auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
            return label ? label->text() : QString();
        };
        const auto field_of = [&](int row) {
            return form->itemAt(row, QFormLayout::FieldRole)->widget();
        };
        QCOMPARE(label_of(0), QStringLiteral("Audio Output:"));
        QCOMPARE(field_of(0), static_cast<QWidget*>(dialog_->output_dd));
        QCOMPARE(label_of(1), QStringLiteral("Azure API Key:"));
        QCOMPARE(field_of(1), static_cast<QWidget*>(dialog_->azure_btn));
        QCOMPARE(dialog_->azure_btn->text(), QStringLiteral("Modify Azure Key"));
        QCOMPARE(label_of(2), QStringLiteral("ElevenLabs API Key:"));
        QCOMPARE(field_of(2), static_cast<QWidget*>(dialog_->eleven_btn));
        QCOMPARE(dialog_->eleven_btn->text(), QStringLiteral("Modify ElevenLabs Key"));
        QCOMPARE(label_of(3), QString());
        QCOMPARE(field_of(3), dialog_->ok_btn->parentWidget());

        // The list offers every output, in Qt's order, each with its device.
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        QCOMPARE(qsizetype(dialog_->output_dd->count()), outputs.size());
        for (int i = 0; i < outputs.size(); ++i) {
            QCOMPARE(dialog_->output_dd->itemText(i), outputs[i].description());
            QCOMPARE(dialog_->output_dd->itemData(i).value<QAudioDevice>(), outputs[i]);
        }

        // Every control takes the height the list asked for as the tab was being built.
        const int height = unstyled_list_height(outputs);
        QVERIFY(height != 28);
        for (QPushButton* button :
             {dialog_->azure_btn, dialog_->eleven_btn, dialog_->ok_btn, dialog_->reset_btn}) {
            QCOMPARE(button->minimumHeight(), height);
            QCOMPARE(button->maximumHeight(), height);
        }
        QCOMPARE(dialog_->ok_btn->text(), QStringLiteral("OK"));
        QCOMPARE(dialog_->reset_btn->text(), QStringLiteral("Reset to Demo Keys"));
        auto* row = qobject_cast<QHBoxLayout*>(dialog_->ok_btn->parentWidget()->layout());
        QVERIFY(row);
        QCOMPARE(row->spacing(), 12);
        QCOMPARE(row->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(row->indexOf(dialog_->ok_btn), 0);
        QCOMPARE(row->indexOf(dialog_->reset_btn), 1);
        for (QPushButton* button : {dialog_->ok_btn, dialog_->reset_btn}) {
            QCOMPARE(row->stretch(row->indexOf(button)), 1);
            QCOMPARE(button->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            QCOMPARE(button->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
            QCOMPARE(button->styleSheet(), QStringLiteral("QPushButton { padding: 6px 14px; }"));
        }

        dialog_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
        // 12 pixels apart; at the overlay's width the Reset text needs more than half the row, and
        // once the row is wide enough the two share it equally.
        QCOMPARE(dialog_->reset_btn->x() - (dialog_->ok_btn->x() + dialog_->ok_btn->width()), 12);
        dialog_->resize(800, dialog_->height());
        QTRY_COMPARE(dialog_->width(), 800);
        QTRY_VERIFY(qAbs(dialog_->ok_btn->width() - dialog_->reset_btn->width()) <= 1);
        QCOMPARE(dialog_->reset_btn->x() - (dialog_->ok_btn->x() + dialog_->ok_btn->width()), 12);
        // It opens where the overlay is, in the overlay's dark look.
        QCOMPARE(dialog_->pos(), overlay_->pos());
        const QImage image = dialog_->tabs->widget(0)->grab().toImage();
        QCOMPARE(image.pixelColor(image.width() - 3, image.height() - 3), QColor(QStringLiteral("#2d2d2d")));
    }

    void shortcuts_tab_lists_the_hotkeys_in_two_columns() {
        make_overlay();
        dialog_ = std::make_unique<HelpDialog>(*overlay_);
        auto* columns = qobject_cast<QHBoxLayout*>(dialog_->tabs->widget(1)->layout());
        QVERIFY(columns);
        QCOMPARE(columns->count(), 2);
        const auto texts = [](QLayout* column) {
            QStringList out;
            for (int i = 0; column && i < column->count(); ++i)
                if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget()))
                    out << label->text();
            return out;
        };
        QCOMPARE(texts(qobject_cast<QVBoxLayout*>(columns->itemAt(0)->layout())),
                 (QStringList{QStringLiteral("Ctrl+Tab: Min/Restore"), QStringLiteral("Ctrl+Shift: Restore"),
                              QStringLiteral("Ctrl+Enter: Speak"), QStringLiteral("Ctrl+Alt: Toggle Mic")}));
        QCOMPARE(
            texts(qobject_cast<QVBoxLayout*>(columns->itemAt(1)->layout())),
            (QStringList{QStringLiteral("Ctrl+M: Toggle Service"), QStringLiteral("Ctrl+A: Toggle Auto"),
                         QStringLiteral("Ctrl+Up: Next Voice"), QStringLiteral("Ctrl+Down: Prev Voice")}));
    }

    void ok_accepts_and_escape_rejects_and_nothing_more() {
        make_overlay();
        open_dialog();
        const QByteArray before = config_bytes();
        QTest::mouseClick(dialog_->ok_btn, Qt::LeftButton);
        QTRY_VERIFY(!dialog_->isVisible());
        QCOMPARE(dialog_->result(), int(QDialog::Accepted));

        open_dialog();
        QTest::keyClick(dialog_.get(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog_->isVisible());
        QCOMPARE(dialog_->result(), int(QDialog::Rejected));
        QCOMPARE(config_bytes(), before);
        QVERIFY(log_.messages().isEmpty());
    }

    void help_button_opens_a_fresh_modal_dialog_on_every_press() {
        make_overlay();
        QList<QPointer<HelpDialog>> opened;
        QStringList seen; // the current output entry of each dialog as it came up
        // Each press runs the dialog modally; it is looked at, and closed, from inside its loop.
        const auto press_help = [&](const std::function<void(HelpDialog&)>& use) {
            QTimer poll;
            QElapsedTimer clock;
            clock.start();
            connect(&poll, &QTimer::timeout, this, [&] {
                auto* dialog = qobject_cast<HelpDialog*>(QApplication::activeModalWidget());
                if (clock.elapsed() > 30000) {
                    // Never left open: it would hold the click for good.
                    poll.stop();
                    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                        modal->reject();
                    QFAIL("the Help & Settings dialog did not come up");
                }
                if (!dialog || !dialog->windowHandle() || !dialog->windowHandle()->isExposed())
                    return;
                poll.stop();
                opened << dialog;
                seen << dialog->output_dd->currentText();
                use(*dialog);
                if (dialog->isVisible())
                    dialog->reject();
            });
            poll.start(20);
            QTest::mouseClick(overlay_->help_btn, Qt::LeftButton);
            poll.stop();
        };

        press_help([&](HelpDialog& dialog) {
            QCOMPARE(dialog.parentWidget(), static_cast<QWidget*>(overlay_.get()));
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Help & Settings"));
            QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(&dialog));
            dialog.output_dd->setCurrentIndex(1);
            QTest::mouseClick(dialog.ok_btn, Qt::LeftButton);
        });
        QCOMPARE(opened.size(), qsizetype(1));
        QVERIFY2(opened[0].isNull(), "a closed dialog was kept");
        QCOMPARE(overlay_->output_device_name, text(HEADSET_DESCRIPTION));

        // The next press builds a new dialog, which shows what is stored now.
        press_help([&](HelpDialog&) {});
        QCOMPARE(opened.size(), qsizetype(2));
        QVERIFY(opened[1].isNull());
        QCOMPARE(seen, (QStringList{text(SPEAKERS_DESCRIPTION), text(HEADSET_DESCRIPTION)}));
        QCOMPARE(log_.messages().count(QStringLiteral("Output device set to: Vantri Test Headset")), 2);
    }

    // --- the output device ---

    void stored_output_is_preselected_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("current");  // the entry shown as current
        QTest::addColumn<bool>("applied"); // applied and stored again while the dialog is built
        QTest::addColumn<QString>("heard_on");
        QTest::newRow("third entry") << text(MIC_FEED_DESCRIPTION) << 2 << true << text(MIC_FEED_SINK);
        QTest::newRow("second entry") << text(HEADSET_DESCRIPTION) << 1 << true << text(HEADSET_SINK);
        // The player keeps the output it has (the headset, chosen before).
        QTest::newRow("first entry") << text(SPEAKERS_DESCRIPTION) << 0 << false << text(HEADSET_SINK);
        QTest::newRow("no match") << QStringLiteral("Unplugged USB Headset") << 0 << false
                                  << text(HEADSET_SINK);
        QTest::newRow("differs in case")
            << QStringLiteral("vantri microphone feed") << 0 << false << text(HEADSET_SINK);
        QTest::newRow("differs in blanks")
            << QStringLiteral("Vantri Microphone Feed ") << 0 << false << text(HEADSET_SINK);
        QTest::newRow("nothing stored") << QString() << 0 << false << text(HEADSET_SINK);
    }
    void stored_output_is_preselected() {
        QFETCH(QString, stored);
        QFETCH(int, current);
        QFETCH(bool, applied);
        QFETCH(QString, heard_on);
        // Laid out otherwise than the program writes it, so that a rewrite shows.
        config::ConfigObject file = config::ConfigObject::object();
        file["azure_region_override"] = "westus";
        if (!stored.isNull())
            file["output_device_name"] = stored.toStdString();
        const QByteArray compact = QByteArray::fromStdString(file.dump());
        write_config_bytes(compact);

        make_overlay();
        overlay_->set_output_device(output_device(HEADSET_DESCRIPTION));
        log_.mark();
        dialog_ = std::make_unique<HelpDialog>(*overlay_);
        // All of it happened before the dialog is shown.
        QVERIFY(!dialog_->isVisible());
        QCOMPARE(dialog_->output_dd->currentIndex(), current);
        const QStringList lines = log_.messages();
        if (applied) {
            QCOMPARE(lines, QStringList{QStringLiteral("Output device set to: ") + stored});
            QCOMPARE(config_bytes(), config::format_config(file));
            QCOMPARE(overlay_->output_device_name, stored);
        } else {
            QCOMPARE(lines, QStringList());
            QCOMPARE(config_bytes(), compact);
        }
        dialog_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog_.get()));
        dialog_->reject();

        const QStringList heard = speak_and_listen(text(SHORT_SENTENCE));
        QCOMPARE(heard, QStringList{heard_on});
    }

    void choosing_the_current_entry_again_changes_nothing() {
        config::ConfigObject file = config::ConfigObject::object();
        file["output_device_name"] = HEADSET_DESCRIPTION;
        config::save_config(file);
        make_overlay();
        open_dialog();
        QCOMPARE(dialog_->output_dd->currentIndex(), 1);
        log_.mark();
        const QByteArray before = config_bytes();
        choose_output(1);
        QCOMPARE(dialog_->output_dd->currentIndex(), 1);
        QCOMPARE(log_.messages(), QStringList());
        QCOMPARE(config_bytes(), before);
    }

    void choosing_another_output_moves_a_sentence_that_plays() {
        make_overlay();
        // Heard whole on one output first, to know how long the sentence is.
        QCOMPARE(speak_and_listen(text(LONG_SENTENCE)), QStringList{text(SPEAKERS_SINK)});
        const qint64 whole_ms = speakers_.sound_ms();
        QVERIFY2(whole_ms > 4000, qPrintable(sound_report()));

        open_dialog();
        QCOMPARE(dialog_->output_dd->currentIndex(), 0);
        mark_recordings();
        overlay_->input->setText(text(LONG_SENTENCE));
        overlay_->on_speak();
        QTRY_VERIFY2_WITH_TIMEOUT(speakers_.sound_ms() > 2000, qPrintable(sound_report()), HEAR_TIMEOUT_MS);
        const qint64 switched_at = speakers_.recorded_ms();
        choose_output(1);
        wait_until_heard();

        const QString heard = sound_report();
        // The rest of the sentence is heard on the headset, none of it any more on the speakers
        // (beyond what was already on its way), and nothing is lost or heard twice.
        QVERIFY2(headset_.sound_ms() > 1500, qPrintable(heard));
        QVERIFY2(speakers_.sound_ms(switched_at + 1000) == 0, qPrintable(heard));
        QVERIFY2(qAbs(speakers_.sound_ms() + headset_.sound_ms() - whole_ms) < 1000, qPrintable(heard));
        QCOMPARE(mic_feed_.sound_ms(), 0);

        QCOMPARE(overlay_->output_device_name, text(HEADSET_DESCRIPTION));
        QCOMPARE(member_text(config::load_config(), config::OUTPUT_DEVICE_NAME), text(HEADSET_DESCRIPTION));
        QVERIFY(log_.text().contains(QLatin1String(" INFO Output device set to: Vantri Test Headset\r\n")));

        // And the next sentence goes there too.
        QCOMPARE(speak_and_listen(text(SHORT_SENTENCE)), QStringList{text(HEADSET_SINK)});
    }

    // --- the key overrides ---

    void key_prompt_data() {
        QTest::addColumn<bool>("azure");     // else ElevenLabs
        QTest::addColumn<QString>("before"); // the override in the file beforehand; null: none
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // null: no override afterwards
        const QString none;
        for (const bool azure : {true, false}) {
            const char* service = azure ? "Azure" : "ElevenLabs";
            const QString key =
                azure ? QStringLiteral("az-user-SECRET-9b41") : QStringLiteral("sk_user_SECRET_e60a");
            QTest::addRow("%s, new key with blanks around", service)
                << azure << none << false << QStringLiteral("   ") + key + QStringLiteral("  ") << key;
            QTest::addRow("%s, blank answer", service)
                << azure << QStringLiteral("old-override") << false << QString() << none;
            QTest::addRow("%s, blanks only", service)
                << azure << QStringLiteral("old-override") << false << QStringLiteral("     ") << none;
            QTest::addRow("%s, cancelled", service)
                << azure << QStringLiteral("old-override") << true << QStringLiteral("never-stored") << none;
        }
    }
    void key_prompt() {
        QFETCH(bool, azure);
        QFETCH(QString, before);
        QFETCH(bool, cancel);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        const char* member = azure ? config::AZURE_OVERRIDE : config::ELEVEN_OVERRIDE;
        const char* other = azure ? config::ELEVEN_OVERRIDE : config::AZURE_OVERRIDE;
        config::ConfigObject file = config::ConfigObject::object();
        file["azure_region_override"] = "westus";
        file[other] = "other-override";
        if (!before.isNull())
            file[member] = before.toStdString();
        config::save_config(file);
        const QString key = typed.trimmed();
        // ElevenLabs takes the user's new key from now on.
        if (!key.isEmpty() && !azure && !cancel)
            server_.update_settings([&](standin::Settings& settings) { settings.eleven_key = key.toUtf8(); });

        make_overlay();
        open_dialog();
        StderrCapture console;
        server_.clear_records();
        log_.mark();
        const QByteArray file_before = config_bytes();
        const speech_out::TTSWorker* worker_before = overlay_->tts_worker.get();
        const QString azure_before = overlay_->azure_key, eleven_before = overlay_->eleven_key;

        const PromptSeen seen =
            answer_key_prompt(azure ? dialog_->azure_btn : dialog_->eleven_btn, typed,
                              cancel ? PromptAnswer::Action::Cancel : PromptAnswer::Action::Confirm);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(seen.title, azure ? QStringLiteral("Azure API Key") : QStringLiteral("ElevenLabs API Key"));
        QCOMPARE(seen.label, azure ? QStringLiteral("Enter Azure API Key (blank=keep demo):")
                                   : QStringLiteral("Enter ElevenLabs API Key (blank=keep demo):"));
        // Masked, and showing nothing of the key in force.
        QCOMPARE(seen.echo, QLineEdit::Password);
        QCOMPARE(seen.initial_text, QString());
        QVERIFY(dialog_->isVisible());

        if (cancel) {
            QCOMPARE(config_bytes(), file_before);
            QCOMPARE(overlay_->tts_worker.get(), worker_before);
            QCOMPARE(overlay_->azure_key, azure_before);
            QCOMPARE(overlay_->eleven_key, eleven_before);
            QTest::qWait(200);
            QVERIFY(server_.requests().isEmpty());
            QCOMPARE(log_.messages(), QStringList());
            return;
        }

        const config::ConfigObject after = config::load_config();
        QCOMPARE(member_text(after, member), stored.isNull() ? NONE : stored);
        QCOMPARE(member_text(after, other), QStringLiteral("other-override"));
        QCOMPARE(member_text(after, config::AZURE_REGION_OVERRIDE), QStringLiteral("westus"));

        // The keys in force: the new override, else the demo key.
        const QString azure_now = azure ? (stored.isNull() ? text(standin::DEMO_AZURE_KEY) : stored)
                                        : QStringLiteral("other-override");
        const QString eleven_now = azure ? QStringLiteral("other-override")
                                         : (stored.isNull() ? text(standin::DEMO_ELEVEN_KEY) : stored);
        QCOMPARE(overlay_->azure_key, azure_now);
        QCOMPARE(overlay_->azure_region, QStringLiteral("westus"));
        QCOMPARE(overlay_->eleven_key, eleven_now);

        // Speech output restarted: both catalogues fetched again, a new worker with the new keys.
        QCOMPARE(count(Route::EdgeVoices), 1);
        QCOMPARE(count(Route::ElevenVoices), 1);
        QCOMPARE(server_.requests(Route::ElevenVoices).first().header("xi-api-key"), eleven_now.toUtf8());
        QVERIFY(overlay_->tts_worker.get() != worker_before);
        QCOMPARE(overlay_->tts_worker->azure_key, azure_now);
        QCOMPARE(overlay_->tts_worker->eleven_key, eleven_now);

        if (!stored.isNull()) {
            // The next sentence is spoken with the new key.
            if (azure) {
                QCOMPARE(speak_and_listen(text(SHORT_SENTENCE)), QStringList{text(SPEAKERS_SINK)});
                QCOMPARE(qgetenv("SPEECH_KEY"), stored.toUtf8());
            } else {
                overlay_->svc_dd->setCurrentText(QStringLiteral("ElevenLabs"));
                QVERIFY(overlay_->voice_dd->count() > 0);
                QCOMPARE(speak_and_listen(text(SHORT_SENTENCE)), QStringList{text(SPEAKERS_SINK)});
                const QList<standin::RecordedRequest> spoken = server_.requests(Route::ElevenTts);
                QCOMPARE(spoken.size(), qsizetype(1));
                QCOMPARE(spoken.first().header("xi-api-key"), stored.toUtf8());
                QCOMPARE(spoken.first().status, 200);
            }
            expect_not_shown_anywhere(stored, console);
        }
    }

    void reset_to_demo_keys_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("key_service_status"); // 0: answers normally
        QTest::addColumn<bool>("region_override");
        QTest::addColumn<QStringList>("lines"); // logged, in this order
        QTest::addColumn<bool>("demo_keys");    // the fetch gave the demo keys
        QTest::newRow("token") << text(TOKEN) << 0 << true
                               << QStringList{QStringLiteral("Demo keys reloaded")} << true;
        QTest::newRow("token, no region override")
            << text(TOKEN) << 0 << false << QStringList{QStringLiteral("Demo keys reloaded")} << true;
        QTest::newRow("no token") << QString() << 0 << false
                                  << QStringList{QStringLiteral("Missing AUTH_TOKEN. Demo keys not fetched."),
                                                 QStringLiteral("Demo keys reloaded")}
                                  << false;
        QTest::newRow("key service fails") << text(TOKEN) << 503 << true
                                           << QStringList{QStringLiteral("Failed to fetch demo keys: "),
                                                          QStringLiteral("Demo keys reloaded")}
                                           << false;
    }
    void reset_to_demo_keys() {
        QFETCH(QString, token);
        QFETCH(int, key_service_status);
        QFETCH(bool, region_override);
        QFETCH(QStringList, lines);
        QFETCH(bool, demo_keys);
        config::ConfigObject file = config::ConfigObject::object();
        file["azure_override"] = "az-override-SECRET-1";
        file["output_device_name"] = SPEAKERS_DESCRIPTION;
        if (region_override)
            file["azure_region_override"] = "westus";
        file["eleven_override"] = "el-override-SECRET-2";
        config::save_config(file);
        // The demo keys start-up had could not be fetched; the reset fetches them anew.
        make_overlay(QJsonObject(), token);
        QCOMPARE(overlay_->azure_key, QStringLiteral("az-override-SECRET-1"));
        open_dialog();
        if (key_service_status)
            server_.script_statuses(Route::KeyService, {key_service_status});
        server_.clear_records();
        log_.mark();
        const speech_out::TTSWorker* worker_before = overlay_->tts_worker.get();

        QTest::mouseClick(dialog_->reset_btn, Qt::LeftButton);
        QVERIFY(dialog_->isVisible());

        const config::ConfigObject after = config::load_config();
        QVERIFY(!after.contains("azure_override"));
        QVERIFY(!after.contains("eleven_override"));
        QCOMPARE(member_text(after, config::OUTPUT_DEVICE_NAME), text(SPEAKERS_DESCRIPTION));
        QCOMPARE(member_text(after, config::AZURE_REGION_OVERRIDE),
                 region_override ? QStringLiteral("westus") : NONE);

        const QList<standin::RecordedRequest> fetches = server_.requests(Route::KeyService);
        QCOMPARE(fetches.size(), qsizetype(token.isEmpty() ? 0 : 1));
        if (!token.isEmpty())
            QCOMPARE(fetches.first().header("Authorization"), QByteArray("Bearer ") + TOKEN);
        QCOMPARE(overlay_->cloud_keys, demo_keys ? ::demo_keys() : QJsonObject());
        const QString region = region_override ? QStringLiteral("westus") : QStringLiteral("eastus");
        QCOMPARE(overlay_->azure_key, demo_keys ? text(standin::DEMO_AZURE_KEY) : QString());
        QCOMPARE(overlay_->azure_region, region);
        QCOMPARE(overlay_->eleven_key, demo_keys ? text(standin::DEMO_ELEVEN_KEY) : QString());

        // Speech output restarted with those keys.
        QCOMPARE(count(Route::EdgeVoices), 1);
        QCOMPARE(count(Route::ElevenVoices), 1);
        QVERIFY(overlay_->tts_worker.get() != worker_before);
        QCOMPARE(overlay_->tts_worker->eleven_key, overlay_->eleven_key);
        QCOMPARE(overlay_->tts_worker->azure_key, overlay_->azure_key);
        QCOMPARE(overlay_->tts_worker->azure_region, region);

        // The lines, in order; the ElevenLabs catalogue without a key fails in between.
        QStringList logged = log_.messages();
        logged.removeIf([](const QString& line) {
            return line.startsWith(QLatin1String("Fetching ElevenLabs voices failed"));
        });
        QCOMPARE(logged.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(logged[i].startsWith(lines[i]), qPrintable(logged.join(QLatin1Char('\n'))));
        QVERIFY(log_.text().contains(QLatin1String(" INFO Demo keys reloaded\r\n")));
        QVERIFY(!log_.text().contains(QLatin1String("SECRET")));
    }

    // --- what is caught where ---

    void output_that_cannot_be_stored_is_still_applied() {
        make_overlay();
        open_dialog();
        break_config_saving();
        log_.mark();
        choose_output(1);
        const QStringList lines = log_.messages();
        QCOMPARE(lines.size(), qsizetype(1));
        QVERIFY2(lines.first().startsWith(QLatin1String("Output change failed: ")),
                 qPrintable(lines.first()));
        QVERIFY(log_.text().contains(QLatin1String(" ERROR Output change failed: ")));
        // What came before the failure stays done.
        QCOMPARE(overlay_->output_device_name, text(HEADSET_DESCRIPTION));
        dialog_->reject();
        QCOMPARE(speak_and_listen(text(SHORT_SENTENCE)), QStringList{text(HEADSET_SINK)});
    }

    void failures_in_key_actions_end_the_action_and_leave_the_dialog_open_data() {
        QTest::addColumn<QString>("action");  // "azure", "eleven", "reset"
        QTest::addColumn<QString>("failure"); // "save" or "restart"
        for (const char* action : {"azure", "eleven", "reset"})
            for (const char* failure : {"save", "restart"})
                QTest::addRow("%s, %s fails", action, failure) << text(action) << text(failure);
    }
    void failures_in_key_actions_end_the_action_and_leave_the_dialog_open() {
        QFETCH(QString, action);
        QFETCH(QString, failure);
        config::ConfigObject file = config::ConfigObject::object();
        file["azure_override"] = "az-before";
        file["eleven_override"] = "el-before";
        config::save_config(file);
        make_overlay();
        open_dialog();
        StderrCapture console;
        if (failure == QLatin1String("save"))
            break_config_saving();
        else
            server_.set_route_default(Route::EdgeVoices, script_status(500));
        server_.clear_records();
        log_.mark();
        const speech_out::TTSWorker* worker_before = overlay_->tts_worker.get();
        const QString typed = QStringLiteral("typed-SECRET-77aa");

        if (action == QLatin1String("reset"))
            QTest::mouseClick(dialog_->reset_btn, Qt::LeftButton);
        else
            answer_key_prompt(action == QLatin1String("azure") ? dialog_->azure_btn : dialog_->eleven_btn,
                              typed, PromptAnswer::Action::Confirm);
        if (QTest::currentTestFailed())
            return;

        // The last resort reported it; the dialog stays open, and the worker in force stays.
        QVERIFY2(log_.text().contains(QLatin1String(" ERROR Uncaught exception: ")), qPrintable(log_.text()));
        QVERIFY(dialog_->isVisible());
        QCOMPARE(overlay_->tts_worker.get(), worker_before);
        QVERIFY(!log_.text().contains(QLatin1String("Demo keys reloaded")));
        if (failure == QLatin1String("save")) {
            QVERIFY(log_.text().contains(QLatin1String("ConfigWriteError")));
            // Nothing after the save ran: no keys worked out, nothing fetched.
            QCOMPARE(overlay_->azure_key, QStringLiteral("az-before"));
            QCOMPARE(overlay_->eleven_key, QStringLiteral("el-before"));
            QVERIFY(server_.requests().isEmpty());
            config::set_config_path(config_path());
            QCOMPARE(member_text(config::load_config(), config::AZURE_OVERRIDE), QStringLiteral("az-before"));
        } else {
            QVERIFY(log_.text().contains(QLatin1String("EdgeVoiceListError")));
            // What was saved stays saved, and the keys were already worked out.
            const config::ConfigObject after = config::load_config();
            if (action == QLatin1String("azure")) {
                QCOMPARE(member_text(after, config::AZURE_OVERRIDE), typed);
                QCOMPARE(overlay_->azure_key, typed);
            } else if (action == QLatin1String("eleven")) {
                QCOMPARE(member_text(after, config::ELEVEN_OVERRIDE), typed);
                QCOMPARE(overlay_->eleven_key, typed);
            } else {
                QVERIFY(!after.contains("azure_override") && !after.contains("eleven_override"));
                QCOMPARE(count(Route::KeyService), 1);
                QCOMPARE(overlay_->azure_key, text(standin::DEMO_AZURE_KEY));
            }
        }
        if (action != QLatin1String("reset"))
            expect_not_shown_anywhere(typed, console);

        // The dialog still works.
        server_.clear_faults();
        config::set_config_path(config_path());
        log_.mark();
        QTest::mouseClick(dialog_->reset_btn, Qt::LeftButton);
        QCOMPARE(log_.messages().last(), QStringLiteral("Demo keys reloaded"));
        QVERIFY(overlay_->tts_worker.get() != worker_before);
    }

    void output_list_that_cannot_be_built_shows_unavailable() {
        make_overlay();
        HelpDialog dialog(*overlay_, []() -> QList<QAudioDevice> {
            raise(Failure{QStringLiteral("AudioError"), QStringLiteral("no sound server")});
        });
        QVERIFY(!dialog.output_dd);
        auto* form = qobject_cast<QFormLayout*>(dialog.tabs->widget(0)->layout());
        QCOMPARE(form->rowCount(), 4);
        auto* label = qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget());
        auto* field = qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::FieldRole)->widget());
        QVERIFY(label && field);
        QCOMPARE(label->text(), QStringLiteral("Audio Output:"));
        QCOMPARE(field->text(), QStringLiteral("Unavailable (no sound server)"));
        for (QPushButton* button : {dialog.azure_btn, dialog.eleven_btn, dialog.ok_btn, dialog.reset_btn}) {
            QCOMPARE(button->minimumHeight(), 28);
            QCOMPARE(button->maximumHeight(), 28);
        }
        QVERIFY(dialog.findChildren<QComboBox*>().isEmpty());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.azure_btn->height(), 28);
    }

    // --- dictation across a key change ---

    void key_actions_and_running_dictation_data() {
        QTest::addColumn<QString>("action");     // "azure", "eleven" or "reset"
        QTest::addColumn<QString>("typed");      // the prompt's answer
        QTest::addColumn<bool>("mic_on");        // dictation runs when the action is taken
        QTest::addColumn<bool>("demo_keys");     // start-up had the demo keys (else none)
        QTest::addColumn<QString>("worker_key"); // the key of the worker after it; null: no worker
        QTest::addColumn<bool>("replaced");      // a new worker took the old one's place
        const QString none;
        const QString new_key = QStringLiteral("az-new-SECRET-5c02");
        const QString demo = text(standin::DEMO_AZURE_KEY);
        QTest::newRow("Azure key, microphone on") << "azure" << new_key << true << true << new_key << true;
        QTest::newRow("Azure key blank, microphone on: the demo key")
            << "azure" << QString() << true << true << demo << true;
        QTest::newRow("Azure key blank and no demo keys: the new start fails")
            << "azure" << QString() << true << false << none << true;
        QTest::newRow("Azure key, microphone off") << "azure" << new_key << false << true << none << false;
        QTest::newRow("ElevenLabs key, microphone on")
            << "eleven" << QStringLiteral("sk_new_SECRET_77d1") << true << true << QString() << false;
        QTest::newRow("reset, microphone on") << "reset" << QString() << true << true << QString() << false;
    }
    void key_actions_and_running_dictation() {
        QFETCH(QString, action);
        QFETCH(QString, typed);
        QFETCH(bool, mic_on);
        QFETCH(bool, demo_keys);
        QFETCH(QString, worker_key);
        QFETCH(bool, replaced);
        // The key dictation starts with: an override of the user's.
        const QString first_key = QStringLiteral("az-first-SECRET-a8e3");
        config::ConfigObject file = config::ConfigObject::object();
        file["azure_override"] = first_key.toStdString();
        config::save_config(file);
        server_.speech().update_settings(
            [&](standin::SpeechSettings& settings) { settings.key = first_key.toUtf8(); });
        make_overlay(demo_keys ? ::demo_keys() : QJsonObject());
        if (mic_on) {
            overlay_->mic_btn->click();
            QVERIFY(overlay_->stt());
            QVERIFY2(wait_for_recognition_audio(0), qPrintable(log_.text()));
        }
        const speech_in::AzureSTTWorker* before = overlay_->stt();
        open_dialog();
        // The service takes the key dictation is to use from now on.
        if (!worker_key.isEmpty())
            server_.speech().update_settings(
                [&](standin::SpeechSettings& settings) { settings.key = worker_key.toUtf8(); });
        server_.clear_records();
        log_.mark();

        if (action == QLatin1String("reset")) {
            QTest::mouseClick(dialog_->reset_btn, Qt::LeftButton);
        } else {
            answer_key_prompt(action == QLatin1String("azure") ? dialog_->azure_btn : dialog_->eleven_btn,
                              typed, PromptAnswer::Action::Confirm);
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(dialog_->isVisible());
        const QStringList logged = log_.messages();
        const auto index_of = [&](const QString& start) {
            for (int i = 0; i < logged.size(); ++i)
                if (logged[i].startsWith(start))
                    return i;
            return -1;
        };
        const QString why = logged.join(QLatin1Char('\n'));

        if (!replaced) {
            // Left alone: the same worker, on the same connection, with the old key.
            QCOMPARE(overlay_->stt(), before);
            QCOMPARE(overlay_->mic_btn->isChecked(), mic_on);
            QCOMPARE(index_of(QStringLiteral("Qt input devices: ")), -1);
            QCOMPARE(index_of(QStringLiteral("Mic toggled")), -1);
            QTest::qWait(300);
            QVERIFY(server_.requests(Route::SpeechRecognition).isEmpty());
            if (mic_on)
                QVERIFY2(wait_for_recognition_audio(0), "dictation stopped sending audio");
            return;
        }

        // Replaced without the microphone going off: the lines of a start, and no "off" before them.
        const int devices = index_of(QStringLiteral("Qt input devices: "));
        const int microphone = index_of(QStringLiteral("Azure STT: using default microphone"));
        QVERIFY2(devices >= 0, qPrintable(why));
        if (worker_key.isNull()) {
            // No key at all: the new start fails, and the microphone goes off with it.
            QVERIFY2(index_of(QStringLiteral("Mic toggle: No Azure key available.")) > devices,
                     qPrintable(why));
            const int failed =
                index_of(QStringLiteral("Mic toggle error: RuntimeError('Azure STT not enabled"));
            QVERIFY2(failed > devices, qPrintable(why));
            QVERIFY2(index_of(QStringLiteral("Mic toggled OFF")) > failed, qPrintable(why));
            QVERIFY(!overlay_->mic_btn->isChecked());
            QVERIFY(!overlay_->stt());
            QVERIFY2(wait_for_client_close(1000), "the old recognition did not end with its close");
            return;
        }
        QCOMPARE(index_of(QStringLiteral("Mic toggled OFF")), -1);
        QVERIFY2(microphone > devices, qPrintable(why));
        QVERIFY2(index_of(QStringLiteral("Mic toggled ON")) > microphone, qPrintable(why));
        QVERIFY(overlay_->mic_btn->isChecked());
        QVERIFY(overlay_->stt());
        QVERIFY(overlay_->stt() != before);
        QVERIFY(overlay_->stt()->isRunning());

        // The old recognition ends with its close; the new one connects with the key in force and
        // hears what is said next.
        QVERIFY2(wait_for_client_close(1000), "the old recognition did not end with its close");
        QVERIFY(server_.wait_for_requests(1, 10000, Route::SpeechRecognition));
        const QList<standin::RecordedRequest> upgrades = server_.requests(Route::SpeechRecognition);
        QCOMPARE(upgrades.size(), qsizetype(1));
        QCOMPARE(upgrades.first().header("Ocp-Apim-Subscription-Key"), worker_key.toUtf8());
        QCOMPARE(upgrades.first().status, 101);
        QVERIFY2(wait_for_recognition_audio(upgrades.first().connection_id), qPrintable(log_.text()));
        server_.speech().script_phrases(
            {standin::PhraseScript{"Success", QStringLiteral("Said after the change.")}});
        overlay_->input->clear();
        QString error;
        QVERIFY2(mic_.say(QStringLiteral("Something said after the key was changed."), &error),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->input->text(), QStringLiteral("Said after the change."), 20000);
    }
};

int main(int argc, char** argv) {
    // The program's own application object: a failure escaping a handler reaches its last resort.
    VantriApplication app(argc, argv);
    TestHelpDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_help_dialog.moc"
