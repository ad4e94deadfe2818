#pragma once

#include <QFont>
#include <QString>

class QFontMetrics;

// The moving display of a sentence too wide for its label: the part that fits stands still and
// the rest passes by after it, followed by three blanks, in an endless loop. Lengths and cuts
// count Unicode code points, so a character outside the Basic Multilingual Plane is never cut.
namespace vantri::ui::ticker {

struct Frame {
    QString shown;           // the label's text for this tick
    int next_idx = 0;        // where the window starts at the next tick
    bool whole_fits = false; // the whole sentence fits: the ticker stops and shows it
};

int code_point_count(const QString& text);
// The first count code points of text.
QString code_point_prefix(const QString& text, int count);

// The longest prefix (in code points) whose advance in the font is not greater than width,
// found by measuring prefixes longest first; 0 when not even one character fits. This is the
// reference the fast search must agree with; it measures O(n^2) characters.
int fitting_prefix_longest_first(const QString& text, const QFontMetrics& metrics, int width);

// The same result, measuring far less: positions come from one layout of the whole sentence, and
// only the few prefixes near the edge are measured on their own.
int fitting_prefix(const QString& text, const QFont& font, const QFontMetrics& metrics, int width);

// One tick of the loop for t whose first prefix_length code points fit, the window at idx.
Frame frame(const QString& t, int prefix_length, int idx);

} // namespace vantri::ui::ticker
