#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// How a text, a voice and a rate become what one synthesis turn carries.
namespace vantri::edge {

// Control characters the service cannot take (all below U+0020 except tab, LF and CR) become spaces.
QString clean_text(const QString& text);
// Escapes '&', '<' and '>' (the only characters the SSML text needs escaped).
QString escape_xml_text(const QString& text);
// Cuts escaped UTF-8 into pieces of at most max_bytes: at the last LF within the limit, else the
// last space, else the longest prefix that ends on a whole character; never inside an "&...;"
// entity. Each piece is trimmed of ASCII white space; empty pieces are dropped.
QList<QByteArray> split_utf8(QByteArray text, int max_bytes);
// clean_text, escape_xml_text, then split_utf8 at the turn limit: one element per turn.
QList<QByteArray> turn_texts(const QString& text);

// The long voice name Edge itself sends ("Microsoft Server Speech Text to Speech Voice (en-US,
// BrianMultilingualNeural)") for a short name; names of another shape are returned unchanged.
QString long_voice_name(const QString& voice);
// A signed whole percentage: "+0%", "-20%".
bool is_valid_rate(const QString& rate);

} // namespace vantri::edge
