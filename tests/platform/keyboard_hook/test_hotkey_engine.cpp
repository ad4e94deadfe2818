#include "platform/keyboard_hook/hotkey_engine.h"
#include "platform/keyboard_hook/key_names.h"

#include <QTest>

#include <map>
#include <stdexcept>

using namespace vantri::platform::keys;
using namespace Qt::StringLiterals;

namespace {

// Key events written as "+ctrl" (down) and "-ctrl" (up); "_" stands for a blank in a name
// ("+right_ctrl"). Each name is one key.
struct Step {
    std::string name;
    bool down;
};

QList<Step> steps(const QString& events) {
    QList<Step> out;
    for (const QString& token : events.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out << Step{token.mid(1).replace(QLatin1Char('_'), QLatin1Char(' ')).toStdString(),
                    token.startsWith(QLatin1Char('+'))};
    return out;
}

// What one event came to: the combinations fired, joined by "&", and "!" when it is withheld,
// "~" for a release of a key not held, "." for nothing.
QString describe(const HotkeyEngine& engine, const HotkeyEngine::Outcome& outcome) {
    if (outcome.spurious)
        return QStringLiteral("~");
    QStringList fired;
    for (const HotkeyEngine::HotkeyId id : outcome.fired) {
        QStringList keys;
        for (const std::string& key : engine.keys_of(id))
            keys << QString::fromStdString(key);
        fired << keys.join(QLatin1Char('+'));
    }
    QString text = fired.join(QLatin1Char('&'));
    if (outcome.withhold)
        text += QLatin1Char('!');
    return text.isEmpty() ? QStringLiteral(".") : text;
}

} // namespace

class TestHotkeyEngine : public QObject {
    Q_OBJECT
private slots:
    void combinations_are_parsed_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("two keys") << u"ctrl+tab"_s << QStringList{u"ctrl"_s, u"tab"_s};
        QTest::newRow("upper case and blanks") << u" Ctrl + Shift "_s << QStringList{u"ctrl"_s, u"shift"_s};
        QTest::newRow("a name with a blank")
            << u"right ctrl+page up"_s << QStringList{u"right ctrl"_s, u"page up"_s};
        QTest::newRow("one key") << u"f5"_s << QStringList{u"f5"_s};
    }
    void combinations_are_parsed() {
        QFETCH(QString, text);
        QFETCH(QStringList, keys);
        QStringList parsed;
        for (const std::string& key : parse_combination(text.toStdString()))
            parsed << QString::fromStdString(key);
        QCOMPARE(parsed, keys);
    }

    void malformed_combinations_are_refused_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << u""_s;
        QTest::newRow("blank") << u"  "_s;
        QTest::newRow("trailing plus") << u"ctrl+"_s;
        QTest::newRow("leading plus") << u"+tab"_s;
        QTest::newRow("empty name between") << u"ctrl++a"_s;
    }
    void malformed_combinations_are_refused() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, parse_combination(text.toStdString()));
        HotkeyEngine engine;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, engine.add(text.toStdString(), false));
        QCOMPARE(engine.size(), std::size_t(0));
    }

    // The key kept back is the one key besides the modifiers: there must be exactly one.
    void only_one_key_besides_the_modifiers_can_be_withheld_data() {
        QTest::addColumn<QString>("combination");
        QTest::addColumn<bool>("withheld");
        QTest::newRow("modifiers alone") << u"ctrl+shift"_s << false;
        QTest::newRow("two keys besides ctrl") << u"ctrl+a+b"_s << false;
        QTest::newRow("two keys, no modifier") << u"a+b"_s << false;
        QTest::newRow("ctrl and one key") << u"ctrl+tab"_s << true;
        QTest::newRow("one key alone") << u"f5"_s << true;
        QTest::newRow("two modifiers and one key") << u"ctrl+right_alt+tab"_s << true;
    }
    void only_one_key_besides_the_modifiers_can_be_withheld() {
        QFETCH(QString, combination);
        QFETCH(bool, withheld);
        const std::string text = combination.replace(QLatin1Char('_'), QLatin1Char(' ')).toStdString();
        HotkeyEngine engine;
        if (withheld)
            QCOMPARE(engine.add(text, true), std::size_t(0));
        else
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, engine.add(text, true));
        // Not withheld, every one of them is taken.
        QCOMPARE(engine.add(text, false), std::size_t(withheld ? 1 : 0));
    }

    void keys_match_data() {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same") << u"tab"_s << u"tab"_s << true;
        QTest::newRow("left ctrl for ctrl") << u"ctrl"_s << u"ctrl"_s << true;
        QTest::newRow("right ctrl for ctrl") << u"ctrl"_s << u"right ctrl"_s << true;
        QTest::newRow("right alt for alt") << u"alt"_s << u"right alt"_s << true;
        QTest::newRow("right shift for shift") << u"shift"_s << u"right shift"_s << true;
        QTest::newRow("right windows for windows") << u"windows"_s << u"right windows"_s << true;
        QTest::newRow("left ctrl is not right ctrl") << u"right ctrl"_s << u"ctrl"_s << false;
        QTest::newRow("right is no modifier") << u"right"_s << u"right right"_s << false;
        QTest::newRow("no side on other keys") << u"tab"_s << u"right tab"_s << false;
        QTest::newRow("ctrl is not alt") << u"ctrl"_s << u"alt"_s << false;
        QTest::newRow("empty name") << u"ctrl"_s << u""_s << false;
    }
    void keys_match() {
        QFETCH(QString, wanted);
        QFETCH(QString, pressed);
        QFETCH(bool, matches);
        QCOMPARE(key_matches(wanted.toStdString(), pressed.toStdString()), matches);
    }

    // The hotkeys of the overlay (ctrl+tab withheld), against sequences of key events.
    void firing_and_withholding_data() {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("outcomes");
        QTest::newRow("ctrl then tab")
            << u"+ctrl +tab -tab -ctrl"_s << QStringList{u"."_s, u"ctrl+tab!"_s, u"!"_s, u"."_s};
        QTest::newRow("tab then ctrl fires nothing")
            << u"+tab +ctrl -ctrl -tab"_s << QStringList{u"."_s, u"."_s, u"."_s, u"."_s};
        QTest::newRow("tab repeating fires once and stays withheld")
            << u"+ctrl +tab +tab +tab -tab -ctrl"_s
            << QStringList{u"."_s, u"ctrl+tab!"_s, u"!"_s, u"!"_s, u"!"_s, u"."_s};
        QTest::newRow("again after the release")
            << u"+ctrl +tab -tab +tab -tab"_s
            << QStringList{u"."_s, u"ctrl+tab!"_s, u"!"_s, u"ctrl+tab!"_s, u"!"_s};
        QTest::newRow("right ctrl") << u"+right_ctrl +tab -tab"_s
                                    << QStringList{u"."_s, u"ctrl+tab!"_s, u"!"_s};
        QTest::newRow("with further keys held")
            << u"+ctrl +alt +tab -tab"_s << QStringList{u"."_s, u"."_s, u"ctrl+tab!"_s, u"!"_s};
        QTest::newRow("tab repeating after ctrl went up reaches the program")
            << u"+ctrl +tab -ctrl +tab -tab"_s << QStringList{u"."_s, u"ctrl+tab!"_s, u"."_s, u"."_s, u"."_s};
        QTest::newRow("not withheld: ctrl+a")
            << u"+ctrl +a -a -ctrl"_s << QStringList{u"."_s, u"ctrl+a"_s, u"."_s, u"."_s};
        QTest::newRow("ctrl+enter and ctrl+up")
            << u"+ctrl +enter -enter +up -up +down"_s
            << QStringList{u"."_s, u"ctrl+enter"_s, u"."_s, u"ctrl+up"_s, u"."_s, u"ctrl+down"_s};
        QTest::newRow("ctrl released before a")
            << u"+ctrl -ctrl +a -a"_s << QStringList{u"."_s, u"."_s, u"."_s, u"."_s};
        QTest::newRow("other keys") << u"+ctrl +b -b +tab"_s
                                    << QStringList{u"."_s, u"."_s, u"."_s, u"ctrl+tab!"_s};
        QTest::newRow("modifiers alone, ctrl last")
            << u"+shift +ctrl -ctrl"_s << QStringList{u"."_s, u"ctrl+shift"_s, u"."_s};
        QTest::newRow("modifiers alone, shift last, once per press")
            << u"+ctrl +shift +shift -shift +shift"_s
            << QStringList{u"."_s, u"ctrl+shift"_s, u"."_s, u"."_s, u"ctrl+shift"_s};
        QTest::newRow("ctrl+shift with tab: both fire, each on its own press")
            << u"+ctrl +shift +tab"_s << QStringList{u"."_s, u"ctrl+shift"_s, u"ctrl+tab!"_s};
        QTest::newRow("right shift and right ctrl")
            << u"+right_shift +right_ctrl"_s << QStringList{u"."_s, u"ctrl+shift"_s};
        QTest::newRow("a release of a key not held changes nothing")
            << u"-ctrl -tab +ctrl +tab"_s << QStringList{u"~"_s, u"~"_s, u"."_s, u"ctrl+tab!"_s};
        QTest::newRow("one of two ctrl keys up, the other still held")
            << u"+ctrl +right_ctrl -right_ctrl +tab"_s << QStringList{u"."_s, u"."_s, u"."_s, u"ctrl+tab!"_s};
        QTest::newRow("both ctrl keys up") << u"+ctrl +right_ctrl -right_ctrl -ctrl +tab"_s
                                           << QStringList{u"."_s, u"."_s, u"."_s, u"."_s, u"."_s};
        QTest::newRow("a key without a name") << u"+ctrl + -"_s << QStringList{u"."_s, u"."_s, u"."_s};
    }
    void firing_and_withholding() {
        QFETCH(QString, events);
        QFETCH(QStringList, outcomes);
        HotkeyEngine engine;
        for (const auto& [combination, withhold] :
             std::initializer_list<std::pair<const char*, bool>>{{"ctrl+tab", true},
                                                                 {"ctrl+shift", false},
                                                                 {"ctrl+enter", false},
                                                                 {"ctrl+m", false},
                                                                 {"ctrl+a", false},
                                                                 {"ctrl+up", false},
                                                                 {"ctrl+down", false}})
            engine.add(combination, withhold);
        std::map<std::string, std::uint32_t> codes;
        QStringList got;
        for (const Step& step : steps(events)) {
            const std::uint32_t key = codes.emplace(step.name, std::uint32_t(codes.size() + 8)).first->second;
            got << describe(engine, engine.on_key(key, step.name, step.down));
        }
        QCOMPARE(got, outcomes);
    }

    void repeats_and_held_keys_are_counted() {
        HotkeyEngine engine;
        QVERIFY(!engine.on_key(37, "ctrl", true).repeat);
        QVERIFY(engine.on_key(37, "ctrl", true).repeat);
        QVERIFY(engine.is_held(37));
        QVERIFY(!engine.on_key(37, "ctrl", false).spurious);
        QVERIFY(!engine.is_held(37));
        QVERIFY(engine.on_key(37, "ctrl", false).spurious);
        QCOMPARE(engine.held_count(), std::size_t(0));
    }

    // --- key names ---

    // The same keys on both platforms: an X keysym and a Windows virtual-key code (with the
    // extended flag and the character the key types where that names it).
    void both_platforms_spell_names_alike_data() {
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<uint>("virtual_key");
        QTest::addColumn<bool>("extended");
        QTest::addColumn<uint>("character");
        QTest::addColumn<QString>("name");
        QTest::newRow("left ctrl") << 0xffe3u << 0xa2u << false << 0u << u"ctrl"_s;
        QTest::newRow("right ctrl") << 0xffe4u << 0xa3u << true << 0u << u"right ctrl"_s;
        QTest::newRow("right ctrl, generic code") << 0xffe4u << 0x11u << true << 0u << u"right ctrl"_s;
        QTest::newRow("left ctrl, generic code") << 0xffe3u << 0x11u << false << 0u << u"ctrl"_s;
        QTest::newRow("left alt") << 0xffe9u << 0xa4u << false << 0u << u"alt"_s;
        QTest::newRow("right alt") << 0xffeau << 0xa5u << true << 0u << u"right alt"_s;
        QTest::newRow("alt gr") << 0xfe03u << 0xa5u << true << 0u << u"right alt"_s;
        QTest::newRow("right alt, generic code") << 0xffeau << 0x12u << true << 0u << u"right alt"_s;
        QTest::newRow("left shift") << 0xffe1u << 0xa0u << false << 0u << u"shift"_s;
        QTest::newRow("right shift") << 0xffe2u << 0xa1u << false << 0u << u"right shift"_s;
        QTest::newRow("left windows") << 0xffebu << 0x5bu << true << 0u << u"windows"_s;
        QTest::newRow("right windows") << 0xffecu << 0x5cu << true << 0u << u"right windows"_s;
        QTest::newRow("tab") << 0xff09u << 0x09u << false << 9u << u"tab"_s;
        QTest::newRow("enter") << 0xff0du << 0x0du << false << 13u << u"enter"_s;
        QTest::newRow("keypad enter") << 0xff8du << 0x0du << true << 13u << u"enter"_s;
        QTest::newRow("up") << 0xff52u << 0x26u << true << 0u << u"up"_s;
        QTest::newRow("down") << 0xff54u << 0x28u << true << 0u << u"down"_s;
        QTest::newRow("left") << 0xff51u << 0x25u << true << 0u << u"left"_s;
        QTest::newRow("page up") << 0xff55u << 0x21u << true << 0u << u"page up"_s;
        QTest::newRow("escape") << 0xff1bu << 0x1bu << false << 27u << u"esc"_s;
        QTest::newRow("space") << 0x20u << 0x20u << false << 32u << u"space"_s;
        QTest::newRow("backspace") << 0xff08u << 0x08u << false << 8u << u"backspace"_s;
        QTest::newRow("delete") << 0xffffu << 0x2eu << true << 0u << u"delete"_s;
        QTest::newRow("letter a") << 0x61u << 0x41u << false << 0x41u << u"a"_s;
        QTest::newRow("letter m") << 0x6du << 0x4du << false << 0x4du << u"m"_s;
        QTest::newRow("digit 7") << 0x37u << 0x37u << false << 0x37u << u"7"_s;
        QTest::newRow("f5") << 0xffc2u << 0x74u << false << 0u << u"f5"_s;
        QTest::newRow("f24") << 0xffd5u << 0x87u << false << 0u << u"f24"_s;
        QTest::newRow("comma") << 0x2cu << 0xbcu << false << 0x2cu << u","_s;
        QTest::newRow("plus key") << 0x2bu << 0xbbu << false << 0x2bu << u"plus"_s;
        QTest::newRow("keypad plus") << 0xffabu << 0x6bu << false << 0x2bu << u"plus"_s;
        QTest::newRow("sharp s") << 0xdfu << 0xdbu << false << 0xdfu << u"\u00df"_s;
        QTest::newRow("upper-case latin-1 letter") << 0xc9u << 0xdeu << false << 0xc9u << u"\u00e9"_s;
        QTest::newRow("caps lock") << 0xffe5u << 0x14u << false << 0u << u"caps lock"_s;
        QTest::newRow("num lock") << 0xff7fu << 0x90u << true << 0u << u"num lock"_s;
    }
    void both_platforms_spell_names_alike() {
        QFETCH(uint, keysym);
        QFETCH(uint, virtual_key);
        QFETCH(bool, extended);
        QFETCH(uint, character);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(name_of_keysym(keysym, "Whatever").value_or("<none>")), name);
        QCOMPARE(QString::fromStdString(
                     name_of_virtual_key(virtual_key, extended, static_cast<char32_t>(character))
                         .value_or("<none>")),
                 name);
    }

    void keysyms_without_a_name_of_ours_data() {
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<QString>("x_name");
        QTest::addColumn<QString>("name");
        QTest::newRow("no symbol") << 0u << u""_s << u"<none>"_s;
        QTest::newRow("named by Xlib") << 0x6c1u << u"Cyrillic_a"_s << u"cyrillic_a"_s;
        QTest::newRow("nameless") << 0x6c1u << u""_s << u"<none>"_s;
        QTest::newRow("unicode keysym") << 0x1000439u << u"U0439"_s << u"\u0439"_s;
    }
    void keysyms_without_a_name_of_ours() {
        QFETCH(uint, keysym);
        QFETCH(QString, x_name);
        QFETCH(QString, name);
        const std::string x = x_name.toStdString();
        QCOMPARE(QString::fromStdString(name_of_keysym(keysym, x).value_or("<none>")), name);
    }

    void a_virtual_key_without_a_character_has_no_name() {
        QVERIFY(!name_of_virtual_key(0xff, false, 0).has_value());
        QVERIFY(!name_of_virtual_key(0xbc, false, 0).has_value());
    }

    // The keysym a name stands for names that key again: the grab takes the key the name means.
    void names_lead_back_to_their_keys_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("keysym");
        QTest::newRow("tab") << u"tab"_s << 0xff09u;
        QTest::newRow("enter is the main key") << u"enter"_s << 0xff0du;
        QTest::newRow("up is the main key") << u"up"_s << 0xff52u;
        QTest::newRow("ctrl") << u"ctrl"_s << 0xffe3u;
        QTest::newRow("right alt") << u"right alt"_s << 0xffeau;
        QTest::newRow("a") << u"a"_s << 0x61u;
        QTest::newRow("f12") << u"f12"_s << 0xffc9u;
        QTest::newRow("plus") << u"plus"_s << 0x2bu;
        QTest::newRow("latin-1") << u"\u00df"_s << 0xdfu;
        QTest::newRow("beyond latin-1") << u"\u0439"_s << 0x1000439u;
        QTest::newRow("unknown") << u"nokey"_s << 0u;
        QTest::newRow("f25") << u"f25"_s << 0u;
    }
    void names_lead_back_to_their_keys() {
        QFETCH(QString, name);
        QFETCH(uint, keysym);
        QCOMPARE(uint(keysym_of_name(name.toStdString())), keysym);
        if (keysym != 0)
            QCOMPARE(QString::fromStdString(name_of_keysym(keysym, "").value_or("<none>")), name);
    }

    // On Windows as well: the virtual key a name stands for is named so again (the right-hand
    // Ctrl and Alt keys are extended keys), and a character only the layout places has no fixed key.
    void names_lead_back_to_their_virtual_keys_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("virtual_key");
        QTest::newRow("tab") << u"tab"_s << 0x09u;
        QTest::newRow("enter") << u"enter"_s << 0x0du;
        QTest::newRow("up") << u"up"_s << 0x26u;
        QTest::newRow("ctrl") << u"ctrl"_s << 0xa2u;
        QTest::newRow("right ctrl") << u"right ctrl"_s << 0xa3u;
        QTest::newRow("right alt") << u"right alt"_s << 0xa5u;
        QTest::newRow("shift") << u"shift"_s << 0xa0u;
        QTest::newRow("page down") << u"page down"_s << 0x22u;
        QTest::newRow("a") << u"a"_s << 0x41u;
        QTest::newRow("m") << u"m"_s << 0x4du;
        QTest::newRow("z") << u"z"_s << 0x5au;
        QTest::newRow("0") << u"0"_s << 0x30u;
        QTest::newRow("7") << u"7"_s << 0x37u;
        QTest::newRow("f1") << u"f1"_s << 0x70u;
        QTest::newRow("f24") << u"f24"_s << 0x87u;
        QTest::newRow("plus: the keypad's") << u"plus"_s << 0x6bu;
        QTest::newRow("a comma: the keypad's separator") << u","_s << 0x6cu;
        QTest::newRow("a semicolon: the layout's") << u";"_s << 0u;
        QTest::newRow("sharp s: the layout's") << u"\u00df"_s << 0u;
        QTest::newRow("upper case is no name of ours") << u"A"_s << 0u;
        QTest::newRow("unknown") << u"nokey"_s << 0u;
        QTest::newRow("f25") << u"f25"_s << 0u;
        QTest::newRow("f0") << u"f0"_s << 0u;
    }
    void names_lead_back_to_their_virtual_keys() {
        QFETCH(QString, name);
        QFETCH(uint, virtual_key);
        QCOMPARE(uint(virtual_key_of_name(name.toStdString())), virtual_key);
        if (virtual_key != 0) {
            const bool extended = name.startsWith(u"right "_s);
            QCOMPARE(QString::fromStdString(name_of_virtual_key(virtual_key, extended, 0).value_or("<none>")),
                     name);
        }
    }
};

QTEST_APPLESS_MAIN(TestHotkeyEngine)
#include "test_hotkey_engine.moc"
