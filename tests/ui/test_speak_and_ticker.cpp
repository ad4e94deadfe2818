#include "config/config_file.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/ticker.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

using namespace vantri;
using namespace std::chrono_literals;
using vantri::speech_out::SpeechRequest;
using vantri::ui::VoiceBotOverlay;
namespace ticker = vantri::ui::ticker;

namespace {

constexpr int MARGIN = 8; // the label's width minus this is what the ticker may fill

// Code points, counted and cut without Qt's help, so the checks do not lean on the code under test.
QList<uint> code_points(const QString& text) {
    return text.toUcs4();
}
QString from_code_points(const QList<uint>& points) {
    QString text;
    for (const uint point : points) {
        if (QChar::requiresSurrogates(point)) {
            text += QChar(QChar::highSurrogate(point));
            text += QChar(QChar::lowSurrogate(point));
        } else {
            text += QChar(point);
        }
    }
    return text;
}

// No surrogate stands alone: no character was cut in two.
bool whole_characters(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return false;
            ++i;
        } else if (text[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// What the label shows at window position idx when the first prefix code points of t fit.
QString expected_frame(const QString& t, int prefix, int idx) {
    const QList<uint> points = code_points(t);
    const QList<uint> tail = points.mid(prefix);
    const QList<uint> loop = tail + QList<uint>(3, uint(' ')) + tail;
    return from_code_points(points.mid(0, prefix) + loop.mid(idx, tail.size()));
}

// The texts the fast search is proved on: kerning pairs, ligatures, scripts that shape and reorder,
// characters outside the BMP, combining marks, runs of blanks.
QStringList tricky_texts() {
    return {
        QStringLiteral("AVAWAYToTaVa"),
        QStringLiteral("Good morning"),
        QStringLiteral("WAVE To Yo, LT Va. \"Ay\" f.j ff fi ffi fl"),
        QStringLiteral("The quick brown fox jumps over the lazy dog near the riverbank at dawn."),
        QStringLiteral("   leading and trailing   "),
        QStringLiteral("a  b   c    d     e"),
        QStringLiteral("Hello \u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u05D5\u05E2\u05D5\u05D3 "
                       "friends of mine"),
        QStringLiteral("abc \u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 "
                       "\u0627\u0644\u0639\u0631\u0628\u064A def ghi"),
        QStringLiteral("\u0645\u0631\u062D\u0628\u0627 hello \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
        QStringLiteral("\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E and more"),
        QStringLiteral("\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3068 English \uD55C\uAD6D\uC5B4"),
        QStringLiteral("\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A Thai"),
        QStringLiteral("Emoji \U0001F600\U0001F600 and \U0001F44D\U0001F3FD, "
                       "\U0001F468\u200D\U0001F469\u200D\U0001F467 family \U0001F1E9\U0001F1EA"),
        QStringLiteral("\U0001D11E\U0001D11E clef \U00020000\U00020001 ext-B"),
        QStringLiteral("e\u0301te\u0301 cafe\u0301 n\u0303 a\u0308\u0304 Zalgo z\u0336\u0335\u0334"),
        QStringLiteral("\u00C5ngstr\u00F6m \u00E6\u00F8\u00E5 \u00DF \u0153uvre \u0141\u00F3d\u017A"),
        QStringLiteral("x"),
        QStringLiteral("\U0001F600"),
        QStringLiteral(" "),
    };
}

// Random texts from an alphabet of the same troublemakers (fixed seed: the same texts every run).
QStringList random_texts(int count) {
    const QStringList alphabet = {
        QStringLiteral("A"),      QStringLiteral("V"),          QStringLiteral("W"),
        QStringLiteral("T"),      QStringLiteral("o"),          QStringLiteral("a"),
        QStringLiteral("y"),      QStringLiteral("f"),          QStringLiteral("i"),
        QStringLiteral("l"),      QStringLiteral(" "),          QStringLiteral("  "),
        QStringLiteral("."),      QStringLiteral("\u0301"),     QStringLiteral("\u05E9"),
        QStringLiteral("\u05DC"), QStringLiteral("\u0645"),     QStringLiteral("\u0631"),
        QStringLiteral("\u062D"), QStringLiteral("\u0644"),     QStringLiteral("\u0627"),
        QStringLiteral("\u05D5"), QStringLiteral("\U0001F600"), QStringLiteral("\U0001F44D\U0001F3FD"),
        QStringLiteral("\u200D"), QStringLiteral("\u00E9"),     QStringLiteral("\u00C5"),
        QStringLiteral("ffi")};
    QRandomGenerator random(20240501);
    QStringList texts;
    for (int n = 0; n < count; ++n) {
        QString text;
        const int length = random.bounded(1, 25);
        for (int i = 0; i < length; ++i)
            text += alphabet[random.bounded(int(alphabet.size()))];
        texts << text;
    }
    return texts;
}

QJsonArray eleven_catalogue(const QList<QJsonValue>& ids) {
    QJsonArray records;
    int n = 0;
    for (const QJsonValue& id : ids)
        records.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Voice %1").arg(++n)},
                                   {QStringLiteral("voice_id"), id}});
    return records;
}

} // namespace

class TestSpeakAndTicker : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    std::unique_ptr<VoiceBotOverlay> overlay_;

    QLabel& display() { return *overlay_->display; }
    QFontMetrics metrics() { return overlay_->display->fontMetrics(); }
    int visible_width() { return overlay_->display->width() - MARGIN; }

    // Gives the label a width at which exactly visible pixels are left to the text.
    void set_visible_width(int visible) {
        overlay_->display->setFixedWidth(visible + MARGIN);
        overlay_->layout()->activate();
        QTRY_COMPARE(overlay_->display->width(), visible + MARGIN);
    }

    void speak(const QString& text) {
        overlay_->input->setText(text);
        overlay_->on_speak();
    }

    std::optional<SpeechRequest> next_request() { return overlay_->tts_queue.take(0ms); }

    // The window's text after one tick of the overlay's own ticker.
    QString tick() {
        overlay_->_tick();
        return display().text();
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        config::set_config_path(home_.filePath(QStringLiteral(".vantri_config.json")));
        ui::apply_look(*qApp);
    }

    void init() {
        config::EffectiveKeys keys{QStringLiteral("ak"), QStringLiteral("westeurope"),
                                   QString::fromLatin1(standin::DEMO_ELEVEN_KEY)};
        overlay_ = std::make_unique<VoiceBotOverlay>(config::CloudKeys(), keys,
                                                     home_.filePath(QStringLiteral("tts_{n}.mp3")),
                                                     QStringLiteral("demo-token"));
        // The queue is looked at here, so the worker must not take from it.
        overlay_->tts_worker->stop();
        QVERIFY(overlay_->tts_worker->wait(20000));
        while (next_request()) {
        }
        overlay_->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay_.get()));
    }

    void cleanup() { overlay_.reset(); }

    // --- the speak action ---

    void blanks_only_change_nothing() {
        speak(QStringLiteral("Shown before"));
        QVERIFY(next_request());
        overlay_->input->setText(QStringLiteral("  \t  "));
        overlay_->on_speak();
        QCOMPARE(overlay_->input->text(), QStringLiteral("  \t  "));
        QCOMPARE(display().text(), QStringLiteral("Shown before"));
        QCOMPARE(overlay_->last_text, QStringLiteral("Shown before"));
        QVERIFY(!next_request());

        // Nor do they stop a moving sentence.
        speak(QString(200, QLatin1Char('W')));
        QVERIFY(overlay_->_ticker->isActive());
        overlay_->_tick();
        overlay_->input->setText(QStringLiteral("   "));
        overlay_->on_speak();
        QVERIFY(overlay_->_ticker->isActive());
        QCOMPARE(overlay_->_idx, 1);
        QCOMPARE(overlay_->_full, QString(200, QLatin1Char('W')));
    }

    void outer_blanks_are_trimmed_inner_ones_stay() {
        overlay_->input->setText(QStringLiteral(" \t Hello   world \t "));
        overlay_->on_speak();
        const QString text = QStringLiteral("Hello   world");
        QCOMPARE(display().text(), text);
        QCOMPARE(overlay_->last_text, text);
        QCOMPARE(overlay_->input->text(), QString());
        const auto request = next_request();
        QVERIFY(request);
        QCOMPARE(request->text, std::optional<QString>(text));
        QCOMPARE(request->rate, std::optional<QString>(QStringLiteral("+0%")));
        QCOMPARE(request->svc, std::optional<QString>(QStringLiteral("Azure")));
        QVERIFY(!request->is_stop_marker());
        QVERIFY(!next_request());
    }

    void voice_choice_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QStringList>("items"); // the data of the voice list's items
        QTest::addColumn<int>("current");
        QTest::addColumn<QJsonArray>("catalogue");
        QTest::addColumn<QString>("voice");
        const QJsonArray catalogue =
            eleven_catalogue({QStringLiteral("first-id"), QStringLiteral("second-id")});
        const QStringList items = {QStringLiteral("en-US-AvaNeural"), QStringLiteral("de-DE-KatjaNeural")};
        QTest::newRow("Azure, current item") << "Azure" << items << 1 << catalogue << "de-DE-KatjaNeural";
        QTest::newRow("ElevenLabs, current item")
            << "ElevenLabs" << items << 0 << catalogue << "en-US-AvaNeural";
        QTest::newRow("Azure, empty list")
            << "Azure" << QStringList() << -1 << catalogue << "en-US-BrianMultilingualNeural";
        QTest::newRow("Azure, item without data")
            << "Azure" << QStringList{QString()} << 0 << catalogue << "en-US-BrianMultilingualNeural";
        QTest::newRow("Azure, no current item")
            << "Azure" << items << -1 << catalogue << "en-US-BrianMultilingualNeural";
        QTest::newRow("ElevenLabs, empty list, catalogue")
            << "ElevenLabs" << QStringList() << -1 << catalogue << "first-id";
        QTest::newRow("ElevenLabs, item without data, catalogue")
            << "ElevenLabs" << QStringList{QString()} << 0 << catalogue << "first-id";
        QTest::newRow("ElevenLabs, numeric voice_id")
            << "ElevenLabs" << QStringList() << -1 << eleven_catalogue({42}) << "42";
        QTest::newRow("ElevenLabs, both empty") << "ElevenLabs" << QStringList() << -1 << QJsonArray() << "";
    }
    void voice_choice() {
        QFETCH(QString, service);
        QFETCH(QStringList, items);
        QFETCH(int, current);
        QFETCH(QJsonArray, catalogue);
        QFETCH(QString, voice);
        overlay_->voice_dd->clear();
        for (const QString& data : items)
            overlay_->voice_dd->addItem(data.isEmpty() ? QStringLiteral("nameless") : data, data);
        overlay_->voice_dd->setCurrentIndex(current);
        overlay_->current_service = service;
        overlay_->eleven_voices = catalogue;

        speak(QStringLiteral("Which voice?"));
        const auto request = next_request();
        QVERIFY(request);
        QCOMPARE(request->voice, std::optional<QString>(voice));
        QCOMPARE(request->svc, std::optional<QString>(service));
        QCOMPARE(request->text, std::optional<QString>(QStringLiteral("Which voice?")));
        QCOMPARE(request->rate, std::optional<QString>(QStringLiteral("+0%")));
    }

    void one_key_press_that_reaches_the_action_twice_queues_once() {
        overlay_->activateWindow();
        overlay_->input->setFocus();
        QTest::keyClicks(overlay_->input, QStringLiteral("Only once"));
        // The input line's return signal, then the hotkey's queued hand-over of the same press.
        QTest::keyClick(overlay_->input, Qt::Key_Return);
        QMetaObject::invokeMethod(
            overlay_.get(), [this] { overlay_->on_speak(); }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        const auto request = next_request();
        QVERIFY(request);
        QCOMPARE(request->text, std::optional<QString>(QStringLiteral("Only once")));
        QVERIFY(!next_request());
        QCOMPARE(display().text(), QStringLiteral("Only once"));
    }

    void restore_before_anything_was_spoken_empties_the_line() {
        overlay_->input->setText(QStringLiteral("typing"));
        overlay_->on_restore();
        QCOMPARE(overlay_->input->text(), QString());
        QVERIFY(!next_request());
    }

    void restore_while_typing_replaces_the_typed_text() {
        speak(QStringLiteral("  First sentence "));
        QVERIFY(next_request());
        overlay_->input->setFocus();
        QTest::keyClicks(overlay_->input, QStringLiteral("Sec"));
        overlay_->on_restore();
        QCOMPARE(overlay_->input->text(), QStringLiteral("First sentence"));
        QCOMPARE(display().text(), QStringLiteral("First sentence"));
        QVERIFY(!next_request());
        // And it can be spoken again as it is.
        overlay_->on_speak();
        const auto again = next_request();
        QVERIFY(again);
        QCOMPARE(again->text, std::optional<QString>(QStringLiteral("First sentence")));
    }

    // --- the ticker ---

    void worked_example_good_morning() {
        const QString t = QStringLiteral("Good morning");
        const QFontMetrics fm = metrics();
        const int width = fm.horizontalAdvance(QStringLiteral("Good morn"));
        QVERIFY(fm.horizontalAdvance(QStringLiteral("Good morni")) > width);
        QCOMPARE(ticker::fitting_prefix_longest_first(t, fm, width), 9);
        QCOMPARE(ticker::fitting_prefix(t, display().font(), fm, width), 9);

        const QStringList shown = {
            QStringLiteral("Good morning"), QStringLiteral("Good mornng "), QStringLiteral("Good morng  "),
            QStringLiteral("Good morn   "), QStringLiteral("Good morn  i"), QStringLiteral("Good morn in"),
            QStringLiteral("Good morning"), QStringLiteral("Good morning"), QStringLiteral("Good mornng ")};
        const QList<int> used = {0, 1, 2, 3, 4, 5, 6, 0, 1};
        int idx = 0;
        for (int tick = 0; tick < shown.size(); ++tick) {
            QCOMPARE(idx, used[tick]);
            const ticker::Frame frame = ticker::frame(t, 9, idx);
            QVERIFY(!frame.whole_fits);
            QCOMPARE(frame.shown, shown[tick]);
            idx = frame.next_idx;
        }

        // The same on the overlay, with the label narrowed to that width.
        set_visible_width(width);
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        QCOMPARE(overlay_->_full, t);
        QCOMPARE(overlay_->_idx, 0);
        QCOMPARE(display().text(), t);
        for (int tick = 0; tick < shown.size(); ++tick) {
            QCOMPARE(overlay_->_idx, used[tick]);
            QCOMPARE(this->tick(), shown[tick]);
        }
        QVERIFY(overlay_->_ticker->isActive());
    }

    void long_sentence_moves_on_the_real_label() {
        const QString t =
            QStringLiteral("The quick brown fox jumps over the lazy dog near the riverbank at dawn, "
                           "and then it runs on into the hills.");
        const int width = visible_width();
        QVERIFY2(metrics().horizontalAdvance(t) > width, "the sentence must overflow the label");
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        QCOMPARE(display().text(), t);

        const int prefix = ticker::fitting_prefix_longest_first(t, metrics(), width);
        const int count = int(code_points(t).size());
        QVERIFY(prefix > 0 && prefix < count);
        const int positions = count - prefix + 4;
        // Two full cycles: the window walks the loop and wraps, showing the sentence twice at the wrap.
        for (int n = 0; n < 2 * positions; ++n) {
            const int idx = n % positions;
            QCOMPARE(overlay_->_idx, idx);
            const QString shown = tick();
            QCOMPARE(shown, expected_frame(t, prefix, idx));
            QCOMPARE(code_points(shown).size(), count);
            if (idx == 0 || idx == positions - 1)
                QCOMPARE(shown, t);
            else
                QVERIFY(shown != t);
        }

        // The real timer drives it too: the second tick moves the text.
        overlay_->_idx = 0;
        overlay_->_ticker->start();
        QTRY_COMPARE_WITH_TIMEOUT(display().text(), expected_frame(t, prefix, 1), 5000);
    }

    void exact_fit_stands_still_one_pixel_more_moves() {
        const QString t = QStringLiteral("AVAWAY To Ta");
        const int advance = metrics().horizontalAdvance(t);
        const int count = int(code_points(t).size());
        QCOMPARE(ticker::fitting_prefix_longest_first(t, metrics(), advance), count);
        QCOMPARE(ticker::fitting_prefix(t, display().font(), metrics(), advance), count);
        QVERIFY(ticker::fitting_prefix_longest_first(t, metrics(), advance - 1) < count);
        QVERIFY(ticker::fitting_prefix(t, display().font(), metrics(), advance - 1) < count);
        QVERIFY(ticker::frame(t, count, 0).whole_fits);

        set_visible_width(advance);
        speak(t);
        QVERIFY(!overlay_->_ticker->isActive());
        QCOMPARE(display().text(), t);

        set_visible_width(advance - 1);
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        QCOMPARE(display().text(), t);
        QCOMPARE(tick(), t); // the first tick shows it unchanged
        QVERIFY(tick() != t);
    }

    void not_even_one_character_fits() {
        const QString t = QStringLiteral("WAVE");
        const int width = metrics().horizontalAdvance(QStringLiteral("W")) - 1;
        QCOMPARE(ticker::fitting_prefix_longest_first(t, metrics(), width), 0);
        QCOMPARE(ticker::fitting_prefix(t, display().font(), metrics(), width), 0);
        // The whole sentence circulates: loop WAVE   WAVE, eight positions.
        const QStringList shown = {QStringLiteral("WAVE"), QStringLiteral("AVE "), QStringLiteral("VE  "),
                                   QStringLiteral("E   "), QStringLiteral("   W"), QStringLiteral("  WA"),
                                   QStringLiteral(" WAV"), QStringLiteral("WAVE"), QStringLiteral("WAVE")};
        set_visible_width(width);
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        for (const QString& expected : shown)
            QCOMPARE(tick(), expected);
        QCOMPARE(overlay_->_idx, 1);
    }

    void character_outside_the_bmp_is_never_cut() {
        const QString t =
            QStringLiteral("\U0001F600 Smile \U0001F44D\U0001F3FD and \U0001D11E\U0001D11E music "
                           "\U0001F600\U0001F600\U0001F600 to the end \U00020000");
        const int count = int(code_points(t).size());
        const QFontMetrics fm = metrics();
        for (int width = 0; width <= fm.horizontalAdvance(t) + 1; ++width) {
            const int prefix = ticker::fitting_prefix(t, display().font(), fm, width);
            QVERIFY(whole_characters(ticker::code_point_prefix(t, prefix)));
            QVERIFY(fm.horizontalAdvance(ticker::code_point_prefix(t, prefix)) <= width || prefix == 0);
        }
        // A label narrower than the first character: every window is cut from the whole sentence.
        for (const int prefix : {0, 1, 7, count - 1}) {
            const int positions = count - prefix + 4;
            int idx = 0;
            for (int n = 0; n < positions + 1; ++n) {
                const ticker::Frame frame = ticker::frame(t, prefix, idx);
                QVERIFY2(whole_characters(frame.shown),
                         qPrintable(QStringLiteral("prefix %1 idx %2").arg(prefix).arg(idx)));
                QCOMPARE(code_points(frame.shown).size(), count);
                QCOMPARE(frame.shown, expected_frame(t, prefix, idx));
                idx = frame.next_idx;
            }
            QCOMPARE(idx, 1);
        }
        // And on the overlay, one full cycle.
        set_visible_width(metrics().horizontalAdvance(t) / 2);
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        const int prefix = ticker::fitting_prefix_longest_first(t, metrics(), visible_width());
        for (int idx = 0; idx < count - prefix + 4; ++idx) {
            const QString shown = tick();
            QVERIFY(whole_characters(shown));
            QCOMPARE(shown, expected_frame(t, prefix, idx));
        }
    }

    void short_sentence_after_a_long_one_stops_the_ticker() {
        const QString long_text(300, QLatin1Char('M'));
        speak(long_text);
        QVERIFY(overlay_->_ticker->isActive());
        tick();
        tick();
        speak(QStringLiteral("Short"));
        QVERIFY(!overlay_->_ticker->isActive());
        QCOMPARE(display().text(), QStringLiteral("Short"));
        // Stopped, the ticker keeps its last values.
        QCOMPARE(overlay_->_full, long_text);
        QCOMPARE(overlay_->_idx, 2);
        QTest::qWait(500);
        QCOMPARE(display().text(), QStringLiteral("Short"));
    }

    void long_sentence_after_a_long_one_restarts_at_zero() {
        const QString first(300, QLatin1Char('M'));
        const QString second =
            QStringLiteral("Another sentence far too long for this little label, ") + first;
        speak(first);
        tick();
        tick();
        tick();
        QCOMPARE(overlay_->_idx, 3);
        speak(second);
        QVERIFY(overlay_->_ticker->isActive());
        QCOMPARE(overlay_->_full, second);
        QCOMPARE(overlay_->_idx, 0);
        QCOMPARE(display().text(), second);
        QCOMPARE(tick(), second);
        QCOMPARE(overlay_->_idx, 1);
    }

    void tick_that_finds_the_sentence_fits_stops() {
        const QString t = QStringLiteral("Fits once the label is wider");
        set_visible_width(metrics().horizontalAdvance(t) - 10);
        speak(t);
        QVERIFY(overlay_->_ticker->isActive());
        tick();
        QVERIFY(tick() != t);
        set_visible_width(metrics().horizontalAdvance(t));
        QCOMPARE(tick(), t);
        QVERIFY(!overlay_->_ticker->isActive());
    }

    // --- the fast search against the literal one ---

    void fast_fitting_prefix_equals_the_longest_first_search_data() {
        QTest::addColumn<QFont>("font");
        QTest::newRow("label font") << QFont();
        QFont serif(QStringLiteral("DejaVu Serif"));
        serif.setPixelSize(17);
        QTest::newRow("serif 17px") << serif;
        QFont italic(QStringLiteral("DejaVu Sans"));
        italic.setPointSize(9);
        italic.setItalic(true);
        QTest::newRow("sans italic 9pt") << italic;
        QFont spaced(QStringLiteral("DejaVu Sans"));
        spaced.setPixelSize(13);
        spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
        QTest::newRow("sans 13px letter-spaced") << spaced;
    }
    void fast_fitting_prefix_equals_the_longest_first_search() {
        QFETCH(QFont, font);
        const bool label_font = QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("label font");
        const QFont used = label_font ? display().font() : font;
        const QFontMetrics fm = label_font ? metrics() : QFontMetrics(used);
        const QStringList tricky = tricky_texts();
        int compared = 0;
        for (const QString& text : tricky + random_texts(40)) {
            // Both answers change only where a prefix starts or stops fitting: around each prefix's
            // advance. For the label's own font and the chosen texts, every width is tried.
            QList<int> widths;
            if (label_font && tricky.contains(text)) {
                for (int width = 0; width <= 600; ++width)
                    widths << width;
            } else {
                widths << 0 << 600;
                const int count = ticker::code_point_count(text);
                for (int i = 1; i <= count; ++i) {
                    const int advance = fm.horizontalAdvance(ticker::code_point_prefix(text, i));
                    for (const int width : {advance - 1, advance, advance + 1})
                        if (width >= 0 && width <= 600)
                            widths << width;
                }
            }
            for (const int width : widths) {
                const int literal = ticker::fitting_prefix_longest_first(text, fm, width);
                const int fast = ticker::fitting_prefix(text, used, fm, width);
                if (fast != literal)
                    QFAIL(qPrintable(QStringLiteral("width %1, %2: fast %3, literal %4")
                                         .arg(width)
                                         .arg(fmt_text(text))
                                         .arg(fast)
                                         .arg(literal)));
                ++compared;
            }
        }
        QVERIFY(compared > 3000);
    }

private:
    static QString fmt_text(const QString& text) {
        QString out;
        for (const uint point : text.toUcs4())
            out += point < 0x80 ? QString(QChar(point)) : QStringLiteral("\\u{%1}").arg(point, 0, 16);
        return out;
    }
};

QTEST_MAIN(TestSpeakAndTicker)
#include "test_speak_and_ticker.moc"
