#include "ui/ticker.h"

#include <QFontMetrics>
#include <QTextLayout>

#include <algorithm>
#include <vector>

namespace vantri::ui::ticker {
namespace {

constexpr int LOOP_GAP = 3; // blanks between the tail and its next pass

// UTF-16 offset of every code point boundary: offsets[i] is where code point i starts, and the
// last element is the text's length.
std::vector<int> boundaries(const QString& text) {
    std::vector<int> offsets;
    offsets.reserve(static_cast<std::size_t>(text.size()) + 1);
    for (int i = 0; i < text.size(); ++i) {
        offsets.push_back(i);
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
    }
    offsets.push_back(static_cast<int>(text.size()));
    return offsets;
}

bool has_right_to_left(const QString& text) {
    for (const QChar c : text) {
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirRLI:
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

int code_point_count(const QString& text) {
    return static_cast<int>(boundaries(text).size()) - 1;
}

QString code_point_prefix(const QString& text, int count) {
    const std::vector<int> offsets = boundaries(text);
    const int clamped = std::clamp(count, 0, static_cast<int>(offsets.size()) - 1);
    return text.left(offsets[static_cast<std::size_t>(clamped)]);
}

int fitting_prefix_longest_first(const QString& text, const QFontMetrics& metrics, int width) {
    const std::vector<int> offsets = boundaries(text);
    for (int i = static_cast<int>(offsets.size()) - 1; i >= 1; --i)
        if (metrics.horizontalAdvance(text.left(offsets[static_cast<std::size_t>(i)])) <= width)
            return i;
    return 0;
}

int fitting_prefix(const QString& text, const QFont& font, const QFontMetrics& metrics, int width) {
    const std::vector<int> offsets = boundaries(text);
    const int count = static_cast<int>(offsets.size()) - 1;
    if (count == 0)
        return 0;
    if (metrics.horizontalAdvance(text) <= width)
        return count;
    // Where each prefix ends inside the whole sentence. A prefix measured on its own differs from
    // that only by what shaping does at its last character (kerning with the next one, a
    // ligature), never by more than the widest glyph; so no prefix that ends beyond
    // width + slack can fit, and the candidates are measured longest first from there.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setNumColumns(static_cast<int>(text.size()));
    layout.endLayout();
    const qreal limit = width + 2.0 * metrics.maxWidth() + 2.0;
    // The last code point boundary that ends within the limit: found from the position under the
    // limit, then checked on both sides (a cursor there can fall inside a cluster).
    // Right-to-left runs put positions out of order on the line: then every boundary is looked at.
    int start = count;
    if (!has_right_to_left(text)) {
        const int cursor = line.xToCursor(limit, QTextLine::CursorBetweenCharacters);
        start = static_cast<int>(std::lower_bound(offsets.begin(), offsets.end(), cursor) - offsets.begin());
        start = std::min(start, count);
        while (start < count && line.cursorToX(offsets[static_cast<std::size_t>(start + 1)]) <= limit)
            ++start;
    }
    while (start >= 1 && line.cursorToX(offsets[static_cast<std::size_t>(start)]) > limit)
        --start;
    for (int i = start; i >= 1; --i)
        if (metrics.horizontalAdvance(text.left(offsets[static_cast<std::size_t>(i)])) <= width)
            return i;
    return 0;
}

Frame frame(const QString& t, int prefix_length, int idx) {
    const std::vector<int> offsets = boundaries(t);
    const int count = static_cast<int>(offsets.size()) - 1;
    if (prefix_length >= count)
        return Frame{t, idx, true};
    const QString prefix = t.left(offsets[static_cast<std::size_t>(prefix_length)]);
    const QString tail = t.mid(offsets[static_cast<std::size_t>(prefix_length)]);
    const int tail_length = count - prefix_length;
    const QString loop = tail + QString(LOOP_GAP, QLatin1Char(' ')) + tail;
    const std::vector<int> loop_offsets = boundaries(loop);
    const int begin = loop_offsets[static_cast<std::size_t>(idx)];
    const int end = loop_offsets[static_cast<std::size_t>(idx + tail_length)];
    // A window of tail_length code points lies wholly inside the loop at tail_length + 4 positions.
    const int positions = static_cast<int>(loop_offsets.size()) - 1 - tail_length + 1;
    return Frame{prefix + loop.mid(begin, end - begin), (idx + 1) % positions, false};
}

} // namespace vantri::ui::ticker
