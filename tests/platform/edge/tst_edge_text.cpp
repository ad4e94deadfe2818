#include "platform/edge/edge_constants.h"
#include "platform/edge/edge_text.h"

#include <QTest>

using namespace vantri::edge;
using namespace Qt::StringLiterals;

namespace {

bool is_whole_utf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// No piece ends inside an "&...;" entity.
bool entities_whole(const QByteArray& piece) {
    const qsizetype ampersand = piece.lastIndexOf('&');
    return ampersand < 0 || piece.indexOf(';', ampersand) >= 0;
}

} // namespace

class TestEdgeText : public QObject {
    Q_OBJECT
private slots:
    void clean_data();
    void clean();
    void escape_data();
    void escape();
    void split_data();
    void split();
    void split_keeps_characters_and_entities_data();
    void split_keeps_characters_and_entities();
    void turn_texts_of_long_text();
    void voice_name_data();
    void voice_name();
    void rate_data();
    void rate();
};

void TestEdgeText::clean_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << u"Hello there."_s << u"Hello there."_s;
    QTest::newRow("tab, LF and CR stay") << u"a\tb\nc\rd"_s << u"a\tb\nc\rd"_s;
    QTest::newRow("vertical tab and form feed") << u"a\vb\fc"_s << u"a b c"_s;
    QTest::newRow("NUL to BS") << QString::fromUtf8("a\x01\x02\x08z") << u"a   z"_s;
    QTest::newRow("NUL") << QString(QChar(u'\0')) + u"x"_s << u" x"_s;
    QTest::newRow("14 to 31") << QString::fromUtf8("\x0e\x1f") << u"  "_s;
    QTest::newRow("space and DEL untouched") << QString::fromUtf8(" \x7f") << QString::fromUtf8(" \x7f");
    QTest::newRow("non-ASCII untouched") << u"Grüße 你好"_s << u"Grüße 你好"_s;
}

void TestEdgeText::clean() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(clean_text(text), expected);
}

void TestEdgeText::escape_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << u"abc"_s << u"abc"_s;
    QTest::newRow("three specials") << u"a & b < c > d"_s << u"a &amp; b &lt; c &gt; d"_s;
    QTest::newRow("an entity is escaped again") << u"&amp;"_s << u"&amp;amp;"_s;
    QTest::newRow("quotes untouched") << u"it's \"x\""_s << u"it's \"x\""_s;
}

void TestEdgeText::escape() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(escape_xml_text(text), expected);
}

void TestEdgeText::split_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<QByteArray>>("expected");
    using L = QList<QByteArray>;
    QTest::newRow("short") << QByteArray("hello world") << 20 << L{"hello world"};
    QTest::newRow("exactly the limit") << QByteArray("0123456789") << 10 << L{"0123456789"};
    QTest::newRow("trimmed") << QByteArray("  hi \n") << 10 << L{"hi"};
    QTest::newRow("only blanks") << QByteArray(" \n\t ") << 10 << L{};
    QTest::newRow("empty") << QByteArray() << 10 << L{};
    QTest::newRow("newline before space") << QByteArray("aa\nbb cc dd") << 10 << L{"aa", "bb cc dd"};
    QTest::newRow("last space") << QByteArray("aaa bbb ccc ddd") << 10 << L{"aaa bbb", "ccc ddd"};
    QTest::newRow("newline must be within the limit")
        << QByteArray("aaaa bbbbb\ncc") << 10 << L{"aaaa", "bbbbb\ncc"};
    QTest::newRow("no break: hard cut") << QByteArray("abcdefghijklmnop") << 10 << L{"abcdefghij", "klmnop"};
    QTest::newRow("hard cut backs off a character")
        << QByteArray("abcdefghi\xc3\xa9z") << 10 << L{"abcdefghi", "\xc3\xa9z"};
    QTest::newRow("hard cut backs off an entity")
        << QByteArray("abcdefg&amp;xyz") << 10 << L{"abcdefg", "&amp;xyz"};
    QTest::newRow("finished entity is kept") << QByteArray("abc&lt;defghij") << 10 << L{"abc&lt;def", "ghij"};
    QTest::newRow("leading newline only break")
        << QByteArray("\nabcdefghijklm") << 10 << L{"abcdefghij", "klm"};
    QTest::newRow("empty pieces skipped") << QByteArray("\n\n\n\n\n\n\n\n\n\n\nab") << 4 << L{"ab"};
}

void TestEdgeText::split() {
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(QList<QByteArray>, expected);
    QCOMPARE(split_utf8(text, limit), expected);
}

void TestEdgeText::split_keeps_characters_and_entities_data() {
    QTest::addColumn<QString>("text");
    // Long runs without a break force the hard cut at every possible offset of the character.
    QTest::newRow("two-byte characters") << QString(3000, u'é');
    QTest::newRow("three-byte characters") << QString(2000, u'語');
    QTest::newRow("four-byte characters") << QString::fromUcs4(U"😀").repeated(1500);
    QTest::newRow("mixed offsets") << (u"a"_s + QString(2500, u'é'));
    QTest::newRow("ampersands") << QString(2000, u'&');
    QTest::newRow("ampersand shifted") << (u"ab"_s + QString(1500, u'<') + QString(1500, u'&'));
}

void TestEdgeText::split_keeps_characters_and_entities() {
    QFETCH(QString, text);
    const QList<QByteArray> pieces = turn_texts(text);
    QVERIFY(pieces.size() >= 2);
    QByteArray joined;
    for (const QByteArray& piece : pieces) {
        QVERIFY(piece.size() <= MAX_TURN_TEXT_BYTES);
        QVERIFY2(is_whole_utf8(piece), piece.right(8).toHex().constData());
        QVERIFY2(entities_whole(piece), piece.right(8).constData());
        joined += piece;
    }
    QCOMPARE(joined, escape_xml_text(text).toUtf8()); // nothing lost (there are no blanks to trim)
}

void TestEdgeText::turn_texts_of_long_text() {
    // 5,000 bytes of words: two turns, cut at a space, nothing lost but that space.
    QString text;
    while (text.size() < 5000)
        text += u"word "_s;
    text.truncate(5000);
    const QList<QByteArray> pieces = turn_texts(text);
    QCOMPARE(pieces.size(), 2);
    QVERIFY(pieces[0].size() <= MAX_TURN_TEXT_BYTES);
    QVERIFY(pieces[0].size() > MAX_TURN_TEXT_BYTES - 5);
    QVERIFY(pieces[0].endsWith("word"));
    QCOMPARE(pieces[0].size() + 1 + pieces[1].size(), text.trimmed().size());
}

void TestEdgeText::voice_name_data() {
    QTest::addColumn<QString>("voice");
    QTest::addColumn<QString>("expected");
    const QString prefix = u"Microsoft Server Speech Text to Speech Voice "_s;
    QTest::newRow("usual") << u"en-US-BrianMultilingualNeural"_s
                           << prefix + u"(en-US, BrianMultilingualNeural)"_s;
    QTest::newRow("region with a part")
        << u"zh-CN-liaoning-XiaobeiNeural"_s << prefix + u"(zh-CN-liaoning, XiaobeiNeural)"_s;
    QTest::newRow("three-letter language")
        << u"fil-PH-AngeloNeural"_s << prefix + u"(fil-PH, AngeloNeural)"_s;
    QTest::newRow("not neural") << u"en-US-Brian"_s << u"en-US-Brian"_s;
    QTest::newRow("lower-case region") << u"en-us-BrianNeural"_s << u"en-us-BrianNeural"_s;
    QTest::newRow("already long") << prefix + u"(en-US, AriaNeural)"_s << prefix + u"(en-US, AriaNeural)"_s;
    QTest::newRow("empty") << QString() << QString();
}

void TestEdgeText::voice_name() {
    QFETCH(QString, voice);
    QFETCH(QString, expected);
    QCOMPARE(long_voice_name(voice), expected);
}

void TestEdgeText::rate_data() {
    QTest::addColumn<QString>("rate");
    QTest::addColumn<bool>("valid");
    QTest::newRow("+0%") << u"+0%"_s << true;
    QTest::newRow("-20%") << u"-20%"_s << true;
    QTest::newRow("+150%") << u"+150%"_s << true;
    QTest::newRow("no sign") << u"0%"_s << false;
    QTest::newRow("no percent") << u"+0"_s << false;
    QTest::newRow("fraction") << u"+1.5%"_s << false;
    QTest::newRow("no digits") << u"+%"_s << false;
    QTest::newRow("trailing newline") << u"+0%\n"_s << false;
    QTest::newRow("blank") << u" +0%"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("attribute breaker") << u"+0%' pitch='x"_s << false;
}

void TestEdgeText::rate() {
    QFETCH(QString, rate);
    QFETCH(bool, valid);
    QCOMPARE(is_valid_rate(rate), valid);
}

QTEST_APPLESS_MAIN(TestEdgeText)
#include "tst_edge_text.moc"
