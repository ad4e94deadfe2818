#include "ui/click_through.h"

#include <QPoint>
#include <QTest>

#include <cstdint>

using namespace vantri::ui;

Q_DECLARE_METATYPE(vantri::ui::HitTestAnswer)

namespace {

constexpr int LABEL_BOTTOM = 27; // a label 24 pixels high at y = 4 in the display area
const HitTestAnswer TRANSPARENT_SPOT{true, -1};
const HitTestAnswer STANDARD{false, 0};

} // namespace

class TestClickThrough : public QObject {
    Q_OBJECT
private slots:
    void the_constants_are_the_systems() {
        QCOMPARE(WM_NCHITTEST, 132u);
        QCOMPARE(HTTRANSPARENT, std::intptr_t(-1));
    }

    void hit_tests_data() {
        QTest::addColumn<uint>("message");
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<HitTestAnswer>("answer");
        QTest::newRow("y at the label's bottom")
            << 132u << QPoint(10, LABEL_BOTTOM) << true << TRANSPARENT_SPOT;
        QTest::newRow("one pixel lower") << 132u << QPoint(10, LABEL_BOTTOM + 1) << true << STANDARD;
        QTest::newRow("top edge") << 132u << QPoint(10, 0) << true << TRANSPARENT_SPOT;
        QTest::newRow("above the window") << 132u << QPoint(10, -40) << true << TRANSPARENT_SPOT;
        QTest::newRow("far down") << 132u << QPoint(10, 179) << true << STANDARD;
        QTest::newRow("x left of the window")
            << 132u << QPoint(-500, LABEL_BOTTOM) << true << TRANSPARENT_SPOT;
        QTest::newRow("x right of the window") << 132u << QPoint(5000, 3) << true << TRANSPARENT_SPOT;
        QTest::newRow("x far off, y lower") << 132u << QPoint(-500, LABEL_BOTTOM + 1) << true << STANDARD;
        QTest::newRow("not minimized") << 132u << QPoint(10, 5) << false << STANDARD;
        QTest::newRow("not minimized, at the bottom")
            << 132u << QPoint(10, LABEL_BOTTOM) << false << STANDARD;
        QTest::newRow("another message") << 133u << QPoint(10, 5) << true << STANDARD;
        QTest::newRow("mouse move") << 0x200u << QPoint(10, 5) << true << STANDARD;
        QTest::newRow("no message") << 0u << QPoint(10, 5) << true << STANDARD;
        QTest::newRow("another message, not minimized") << 0x84u + 1 << QPoint(10, 5) << false << STANDARD;
    }
    void hit_tests() {
        QFETCH(uint, message);
        QFETCH(QPoint, point);
        QFETCH(bool, minimized);
        QFETCH(HitTestAnswer, answer);
        const HitTestAnswer got =
            click_through_answer(message, {point.x(), point.y()}, LABEL_BOTTOM, minimized);
        QCOMPARE(got.handled, answer.handled);
        QCOMPARE(got.result, answer.result);
    }

    // The band follows the label's bottom as given, whatever it is.
    void the_band_ends_at_the_bottom_given_data() {
        QTest::addColumn<int>("bottom");
        QTest::newRow("0") << 0;
        QTest::newRow("27") << 27;
        QTest::newRow("-1: nothing inside the window") << -1;
    }
    void the_band_ends_at_the_bottom_given() {
        QFETCH(int, bottom);
        QVERIFY(click_through_answer(WM_NCHITTEST, {0, bottom}, bottom, true).handled);
        QVERIFY(!click_through_answer(WM_NCHITTEST, {0, bottom + 1}, bottom, true).handled);
    }
};

QTEST_APPLESS_MAIN(TestClickThrough)
#include "test_click_through.moc"
