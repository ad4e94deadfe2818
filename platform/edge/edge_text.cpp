#include "platform/edge/edge_text.h"

#include "platform/edge/edge_constants.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace vantri::edge {
namespace {

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The cut of one piece, as an offset into text (which is longer than max_bytes).
qsizetype cut_point(const QByteArray& text, int max_bytes) {
    const QByteArrayView window(text.constData(), max_bytes);
    qsizetype cut = window.lastIndexOf('\n');
    if (cut < 0)
        cut = window.lastIndexOf(' ');
    if (cut < 0) {
        // The longest prefix that does not end inside a multi-byte character.
        cut = max_bytes;
        while (cut > 0 && is_continuation_byte(text.at(cut)))
            --cut;
    }
    // Never leave an entity cut in two: move back to an '&' that has no ';' before the cut.
    while (cut > 0) {
        const qsizetype ampersand = window.first(cut).lastIndexOf('&');
        if (ampersand < 0 || window.sliced(ampersand, cut - ampersand).contains(';'))
            break;
        cut = ampersand;
    }
    return cut;
}

} // namespace

QString clean_text(const QString& text) {
    QString cleaned = text;
    for (QChar& c : cleaned) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')
            c = u' ';
    }
    return cleaned;
}

QString escape_xml_text(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += u"&amp;"_s;
        else if (c == u'<')
            escaped += u"&lt;"_s;
        else if (c == u'>')
            escaped += u"&gt;"_s;
        else
            escaped += c;
    }
    return escaped;
}

QList<QByteArray> split_utf8(QByteArray text, int max_bytes) {
    QList<QByteArray> pieces;
    while (text.size() > max_bytes) {
        qsizetype cut = cut_point(text, max_bytes);
        if (cut == 0 && (text.at(0) == '\n' || text.at(0) == ' ')) {
            // The only break in reach is the first byte: drop it and look again.
            text.remove(0, 1);
            continue;
        }
        if (cut == 0) {
            // An entity at the very start with no ';' in reach: ours are far shorter than any
            // limit, so this cannot happen; cut on whole characters rather than loop forever.
            cut = max_bytes;
            while (cut > 1 && is_continuation_byte(text.at(cut)))
                --cut;
        }
        const QByteArray piece = text.first(cut).trimmed();
        if (!piece.isEmpty())
            pieces.append(piece);
        text.remove(0, cut);
    }
    const QByteArray rest = text.trimmed();
    if (!rest.isEmpty())
        pieces.append(rest);
    return pieces;
}

QList<QByteArray> turn_texts(const QString& text) {
    return split_utf8(escape_xml_text(clean_text(text)).toUtf8(), MAX_TURN_TEXT_BYTES);
}

QString long_voice_name(const QString& voice) {
    static const QRegularExpression short_name(u"\\A([a-z]{2,})-([A-Z]{2,})-(.+Neural)\\z"_s);
    const QRegularExpressionMatch match = short_name.match(voice);
    if (!match.hasMatch())
        return voice;
    QString region = match.captured(2);
    QString name = match.captured(3);
    const qsizetype dash = name.indexOf(u'-');
    if (dash >= 0) {
        region += u'-' + name.first(dash);
        name = name.sliced(dash + 1);
    }
    return u"Microsoft Server Speech Text to Speech Voice (%1-%2, %3)"_s.arg(match.captured(1), region, name);
}

bool is_valid_rate(const QString& rate) {
    static const QRegularExpression pattern(u"\\A[+-][0-9]+%\\z"_s);
    return pattern.match(rate).hasMatch();
}

} // namespace vantri::edge
