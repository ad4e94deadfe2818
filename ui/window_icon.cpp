#include "ui/window_icon.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

#include <memory>
#include <optional>

namespace vantri::ui {
namespace {

constexpr char ENGINE_KEY[] = "VantriFileIconEngine";

qint64 area(const QSize& size) {
    return qint64(size.width()) * size.height();
}

// One image of the file: its place in the file and its size.
struct IconImage {
    int index = 0;
    QSize size;
};

// The sizes are those of the file's images; every image is the normal, "off" form, and the other
// modes are made from it by the style, as for an icon loaded from a file.
class FileIconEngine final : public QIconEngine {
public:
    FileIconEngine(QString path, QList<IconImage> images)
        : path_(std::move(path)), images_(std::move(images)), decoded_(std::make_shared<Decoded>()) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const std::optional<IconImage> image = best_match(size);
        if (!image)
            return {};
        QPixmap pixmap = QPixmap::fromImage(decode(image->index));
        if (pixmap.isNull())
            return {};
        const QSize fitted = fit(pixmap.size(), size);
        if (fitted != pixmap.size())
            pixmap = pixmap.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (mode != QIcon::Normal) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
            if (!generated.isNull())
                pixmap = generated;
        }
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const std::optional<IconImage> image = best_match(size);
        return image ? fit(image->size, size) : QSize();
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const QPaintDevice* device = painter->device();
        const qreal ratio = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        QList<QSize> sizes;
        if (mode != QIcon::Normal || state != QIcon::Off)
            return sizes;
        for (const IconImage& image : images_)
            sizes.append(image.size);
        return sizes;
    }

    QIconEngine* clone() const override { return new FileIconEngine(*this); }
    QString key() const override { return QLatin1String(ENGINE_KEY); }
    bool isNull() override { return images_.isEmpty(); }

private:
    // Images decoded since the event loop last ran: a new window asks for every size more than
    // once while it is being created, and each is decoded only once for it.
    using Decoded = QHash<int, QImage>;

    FileIconEngine(const FileIconEngine& other) = default;

    QImage decode(int index) {
        if (const auto found = decoded_->constFind(index); found != decoded_->constEnd())
            return *found;
        QImageReader reader(path_);
        // A reader starts at the first image; one of a single image may not jump at all.
        if (index > 0 && !reader.jumpToImage(index))
            return {};
        const QImage image = reader.read();
        if (decoded_->isEmpty())
            QTimer::singleShot(0, [decoded = std::weak_ptr<Decoded>(decoded_)] {
                if (const auto held = decoded.lock())
                    held->clear();
            });
        decoded_->insert(index, image);
        return image;
    }

    // The smallest image that covers the size asked for, else the largest one.
    std::optional<IconImage> best_match(const QSize& size) const {
        if (size.isEmpty() || images_.isEmpty())
            return std::nullopt;
        const qint64 wanted = area(size);
        std::optional<IconImage> best;
        for (const IconImage& image : images_) {
            if (!best) {
                best = image;
                continue;
            }
            const qint64 a = area(image.size), b = area(best->size);
            const qint64 chosen = std::min(a, b) >= wanted ? std::min(a, b) : std::max(a, b);
            if (chosen == a)
                best = image;
        }
        return best;
    }

    // A larger image is scaled down to the size asked for, keeping its proportions.
    static QSize fit(QSize actual, const QSize& size) {
        if (!actual.isNull() && (actual.width() > size.width() || actual.height() > size.height()))
            actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }

    QString path_;
    QList<IconImage> images_;
    std::shared_ptr<Decoded> decoded_; // shared with the clones
};

} // namespace

QIcon window_icon(const QString& path) {
    // Only the file's directory is read here.
    QImageReader reader(path);
    if (!reader.canRead())
        return {};
    QList<IconImage> images;
    const int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        const QSize size = reader.size();
        bool repeated = false;
        for (const IconImage& image : images)
            repeated = repeated || image.size == size;
        // A file whose sizes cannot be told without decoding, or that holds one size twice (Qt
        // then picks the better image), is loaded the usual way.
        if (!size.isValid() || size.isEmpty() || repeated)
            return QIcon(path);
        images.append(IconImage{i, size});
    }
    return QIcon(new FileIconEngine(path, std::move(images)));
}

} // namespace vantri::ui
