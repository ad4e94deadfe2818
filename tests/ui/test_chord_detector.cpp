#include "ui/chord_detector.h"

#include <QTest>

using vantri::ui::ChordDetector;
using vantri::ui::normalize_key_name;
using namespace Qt::StringLiterals;

namespace {

// A chord state written (Ctrl, Alt, fired) as "on off clear".
QString state_of(const ChordDetector& chord) {
    return u"%1 %2 %3"_s.arg(chord.ctrl() ? u"on"_s : u"off"_s, chord.alt() ? u"on"_s : u"off"_s,
                             chord.fired() ? u"set"_s : u"clear"_s);
}

// Brings a fresh detector into a state of the table by ordinary key events.
void reach(ChordDetector& chord, const QString& state) {
    chord.reset();
    if (state == u"on off clear"_s) {
        chord.on_key_event(u"ctrl"_s, u"down"_s);
    } else if (state == u"off on clear"_s) {
        chord.on_key_event(u"alt"_s, u"down"_s);
    } else if (state == u"on on set"_s) {
        chord.on_key_event(u"ctrl"_s, u"down"_s);
        chord.on_key_event(u"alt"_s, u"down"_s);
    }
    QCOMPARE(state_of(chord), state);
}

} // namespace

class TestChordDetector : public QObject {
    Q_OBJECT
private slots:
    void names_are_normalised_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("missing") << false << QString() << QString();
        QTest::newRow("empty") << true << QString() << QString();
        QTest::newRow("ctrl") << true << u"ctrl"_s << u"ctrl"_s;
        QTest::newRow("right ctrl") << true << u"right ctrl"_s << u"ctrl"_s;
        QTest::newRow("upper case") << true << u"Right CTRL"_s << u"ctrl"_s;
        QTest::newRow("alt") << true << u"alt"_s << u"alt"_s;
        QTest::newRow("right alt") << true << u"right alt"_s << u"alt"_s;
        QTest::newRow("alt under a longer name") << true << u"Alt Gr"_s << u"alt"_s;
        QTest::newRow("ctrl comes first") << true << u"alt ctrl"_s << u"ctrl"_s;
        QTest::newRow("other keys lower-cased") << true << u"Shift"_s << u"shift"_s;
        QTest::newRow("tab") << true << u"Tab"_s << u"tab"_s;
        QTest::newRow("not a word of its own") << true << u"Salt"_s << u"alt"_s;
    }
    void names_are_normalised() {
        QFETCH(bool, present);
        QFETCH(QString, name);
        QFETCH(QString, normalised);
        QCOMPARE(normalize_key_name(present ? std::optional<QString>(name) : std::nullopt), normalised);
    }

    // Every row of the chord's transition table.
    void transitions_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("toggled");
        const QString none = u"off off clear"_s, ctrl = u"on off clear"_s, alt = u"off on clear"_s,
                      both = u"on on set"_s;
        QTest::newRow("none, ctrl down") << none << u"ctrl"_s << u"down"_s << ctrl << false;
        QTest::newRow("none, alt down") << none << u"alt"_s << u"down"_s << alt << false;
        QTest::newRow("none, ctrl up") << none << u"ctrl"_s << u"up"_s << none << false;
        QTest::newRow("none, alt up") << none << u"alt"_s << u"up"_s << none << false;
        QTest::newRow("ctrl, alt down") << ctrl << u"alt"_s << u"down"_s << both << true;
        QTest::newRow("ctrl, ctrl down") << ctrl << u"ctrl"_s << u"down"_s << ctrl << false;
        QTest::newRow("ctrl, ctrl up") << ctrl << u"ctrl"_s << u"up"_s << none << false;
        QTest::newRow("ctrl, alt up") << ctrl << u"alt"_s << u"up"_s << ctrl << false;
        QTest::newRow("alt, ctrl down") << alt << u"ctrl"_s << u"down"_s << both << true;
        QTest::newRow("alt, alt down") << alt << u"alt"_s << u"down"_s << alt << false;
        QTest::newRow("alt, alt up") << alt << u"alt"_s << u"up"_s << none << false;
        QTest::newRow("alt, ctrl up") << alt << u"ctrl"_s << u"up"_s << alt << false;
        QTest::newRow("both, ctrl down") << both << u"ctrl"_s << u"down"_s << both << false;
        QTest::newRow("both, alt down") << both << u"alt"_s << u"down"_s << both << false;
        QTest::newRow("both, ctrl up") << both << u"ctrl"_s << u"up"_s << alt << false;
        QTest::newRow("both, alt up") << both << u"alt"_s << u"up"_s << ctrl << false;
        // Left and right share a flag; any other direction changes nothing.
        QTest::newRow("ctrl, right alt down") << ctrl << u"right alt"_s << u"down"_s << both << true;
        QTest::newRow("both, right ctrl up") << both << u"right ctrl"_s << u"up"_s << alt << false;
        QTest::newRow("none, ctrl sideways") << none << u"ctrl"_s << u"sideways"_s << none << false;
        QTest::newRow("ctrl, alt sideways") << ctrl << u"alt"_s << u"sideways"_s << ctrl << false;
        QTest::newRow("both, alt with no direction") << both << u"alt"_s << QString() << both << false;
        // Keys that are neither Ctrl nor Alt never change the state.
        QTest::newRow("ctrl, shift down") << ctrl << u"shift"_s << u"down"_s << ctrl << false;
        QTest::newRow("both, shift up") << both << u"right shift"_s << u"up"_s << both << false;
        QTest::newRow("alt, tab down") << alt << u"tab"_s << u"down"_s << alt << false;
        QTest::newRow("both, nameless up") << both << QString() << u"up"_s << both << false;
    }
    void transitions() {
        QFETCH(QString, state);
        QFETCH(QString, key);
        QFETCH(QString, direction);
        QFETCH(QString, next);
        QFETCH(bool, toggled);
        ChordDetector chord;
        reach(chord, state);
        const std::optional<QString> name = key.isNull() ? std::nullopt : std::optional<QString>(key);
        QCOMPARE(chord.on_key_event(name, direction), toggled);
        QCOMPARE(state_of(chord), next);
    }

    // Longer runs: how many times the microphone is toggled.
    void sequences_data() {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("toggles");
        QTest::newRow("held together, repeating")
            << QStringList{u"+ctrl"_s, u"+alt"_s,  u"+alt"_s, u"+ctrl"_s,
                           u"+alt"_s,  u"+ctrl"_s, u"-alt"_s, u"-ctrl"_s}
            << 1;
        QTest::newRow("ctrl held, alt tapped twice")
            << QStringList{u"+ctrl"_s, u"+alt"_s, u"-alt"_s, u"+alt"_s, u"-alt"_s, u"-ctrl"_s} << 2;
        QTest::newRow("alt first") << QStringList{u"+alt"_s, u"+ctrl"_s, u"-ctrl"_s, u"-alt"_s} << 1;
        // Both Ctrl keys and Alt held; one Ctrl key goes up: the flag clears though the other is
        // down, Alt alone does not fire, and a Ctrl press fires again.
        QTest::newRow("one of two ctrl keys released")
            << QStringList{u"+ctrl"_s, u"+right ctrl"_s, u"+alt"_s,       u"-right ctrl"_s,
                           u"-alt"_s,  u"+alt"_s,        u"+right ctrl"_s}
            << 2;
        QTest::newRow("shift in between changes nothing")
            << QStringList{u"+ctrl"_s, u"+shift"_s, u"+alt"_s, u"-shift"_s, u"+shift"_s} << 1;
    }
    void sequences() {
        QFETCH(QStringList, events);
        QFETCH(int, toggles);
        ChordDetector chord;
        chord.reset();
        int count = 0;
        for (const QString& event : events)
            count += chord.on_key_event(event.mid(1), event.startsWith(u'+') ? u"down"_s : u"up"_s) ? 1 : 0;
        QCOMPARE(count, toggles);
    }
};

QTEST_APPLESS_MAIN(TestChordDetector)
#include "test_chord_detector.moc"
