#pragma once

#include "app/failure.h"

#include <QString>
#include <QStringList>

// The application log: one line per message, "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", at INFO and
// above, to standard error and (once opened) to the rotating file vantri.log.
namespace vantri::log {

enum class Level { Info, Warning, Error };

// Sends log lines to standard error. Safe to call more than once.
void init_console();
// Opens (appending, creating it if missing) the log file in the given directory. Throws
// std::runtime_error when the file cannot be opened.
void open_file(const QString& log_dir);
// Flushes and closes the file; later lines go to standard error only.
void shutdown();

void write(Level level, const QString& message);
inline void info(const QString& message) {
    write(Level::Info, message);
}
inline void warning(const QString& message) {
    write(Level::Warning, message);
}
inline void error(const QString& message) {
    write(Level::Error, message);
}

// Formats one line (without line end) the way the log writes it.
QString format_line(Level level, const QString& message);

// Qt's own messages (qWarning and friends) go to standard error only, never to the file.
void route_qt_messages_to_stderr();

} // namespace vantri::log

// The "%r" and "%s" forms of the values that log lines quote.
namespace vantri::fmt {

// Text in single quotes, with backslashes, quotes and control characters escaped.
QString quoted(const QString& text);
// A failure as its kind followed by its message in parentheses and single quotes.
inline QString quoted(const Failure& failure) {
    return failure.repr();
}
// A list as its elements' quoted forms, separated by ", ", between square brackets.
QString list(const QStringList& items);

} // namespace vantri::fmt
