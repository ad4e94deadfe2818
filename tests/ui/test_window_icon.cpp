// The window icon decodes its sizes only when a window asks for them; what it hands out must be
// exactly what Qt's own icon of the same file gives.

#include "program_run.h"
#include "ui/window_icon.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace vantri;

namespace {

const QList<QSize> ASKED_SIZES = {{16, 16}, {20, 20},   {24, 24},   {32, 32},   {40, 40},   {48, 48},
                                  {64, 64}, {100, 100}, {128, 128}, {256, 256}, {300, 300}, {48, 16}};
const QList<QIcon::Mode> MODES = {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected};

QString program_icon() {
    return QDir(test::source_dir()).filePath(QStringLiteral("resources/Vantri.ico"));
}

} // namespace

class TestWindowIcon : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString write_file(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return path;
    }

    QString single_png() {
        QImage image(40, 30, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.fillRect(5, 5, 20, 15, QColor(200, 40, 90));
        painter.end();
        const QString path = dir_.filePath(QStringLiteral("single.png"));
        image.save(path);
        return path;
    }

private slots:
    void gives_what_qt_gives_for_the_same_file_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("the program's icon, several sizes and a PNG entry") << program_icon();
        QTest::newRow("one image, not square") << single_png();
    }

    void gives_what_qt_gives_for_the_same_file() {
        QFETCH(QString, path);
        QVERIFY(QFile::exists(path));
        const QIcon ours = ui::window_icon(path);
        const QIcon qt(path);
        QVERIFY(!ours.isNull());
        QCOMPARE(ours.availableSizes(), qt.availableSizes());
        for (const QIcon::Mode mode : MODES) {
            for (const QSize& size : ASKED_SIZES) {
                const QString where =
                    QStringLiteral("mode %1, size %2x%3").arg(int(mode)).arg(size.width()).arg(size.height());
                QCOMPARE(ours.actualSize(size, mode), qt.actualSize(size, mode));
                const QImage got = ours.pixmap(size, mode).toImage();
                const QImage want = qt.pixmap(size, mode).toImage();
                QVERIFY2(!got.isNull(), qPrintable(where));
                QVERIFY2(got == want, qPrintable(where));
            }
        }
    }

    // Sizes asked for again after the event loop ran are decoded again, and still the same.
    void sizes_stay_right_after_the_event_loop_ran() {
        const QIcon ours = ui::window_icon(program_icon());
        const QImage first = ours.pixmap(QSize(48, 48)).toImage();
        QCoreApplication::processEvents();
        QCOMPARE(ours.pixmap(QSize(48, 48)).toImage(), first);
        QCOMPARE(ours.pixmap(QSize(32, 32)).toImage(), QIcon(program_icon()).pixmap(QSize(32, 32)).toImage());
    }

    void a_file_that_is_no_image_gives_no_icon_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << dir_.filePath(QStringLiteral("missing.ico"));
        QTest::newRow("empty") << write_file(QStringLiteral("empty.ico"), QByteArray());
        QTest::newRow("text") << write_file(QStringLiteral("text.ico"),
                                            QByteArrayLiteral("not an icon at all\n"));
    }

    void a_file_that_is_no_image_gives_no_icon() {
        QFETCH(QString, path);
        QVERIFY(ui::window_icon(path).isNull());
    }
};

QTEST_MAIN(TestWindowIcon)
#include "test_window_icon.moc"
