#include "app/log.h"

#include "app/rotating_file_sink.h"

#include <QDateTime>
#include <QDir>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vantri::log {
namespace {

constexpr std::size_t LOG_MAX_BYTES = 1'000'000;
constexpr int LOG_BACKUPS = 3;
constexpr char LOG_FILE_NAME[] = "vantri.log";

std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> logger;
std::shared_ptr<RotatingFileSink> file_sink;

const char* level_name(Level level) {
    switch (level) {
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    }
    return "INFO";
}

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
    case Level::Info:
        return spdlog::level::info;
    case Level::Warning:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> current_logger() {
    std::lock_guard lock(logger_mutex);
    return logger;
}

void qt_message_to_stderr(QtMsgType, const QMessageLogContext&, const QString& message) {
    const QByteArray text = message.toUtf8();
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

} // namespace

void init_console() {
    std::lock_guard lock(logger_mutex);
    if (logger)
        return;
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_pattern("%v");
    logger = std::make_shared<spdlog::logger>("vantri", console);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
}

void open_file(const QString& log_dir) {
    init_console();
    const QString path = QDir(log_dir).filePath(QString::fromLatin1(LOG_FILE_NAME));
    auto sink =
        std::make_shared<RotatingFileSink>(QFile::encodeName(path).toStdString(), LOG_MAX_BYTES, LOG_BACKUPS);
    sink->set_pattern("%v");
    std::lock_guard lock(logger_mutex);
    if (file_sink) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), file_sink), sinks.end());
    }
    file_sink = sink;
    logger->sinks().push_back(sink);
}

void shutdown() {
    std::lock_guard lock(logger_mutex);
    if (!logger)
        return;
    logger->flush();
    if (file_sink) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), file_sink), sinks.end());
        file_sink.reset();
    }
}

QString format_line(Level level, const QString& message) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    return stamp + QLatin1Char(' ') + QLatin1String(level_name(level)) + QLatin1Char(' ') + message;
}

void write(Level level, const QString& message) {
    auto target = current_logger();
    if (!target) {
        init_console();
        target = current_logger();
    }
    const QByteArray line = format_line(level, message).toUtf8();
    target->log(spdlog_level(level),
                std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
}

void route_qt_messages_to_stderr() {
    qInstallMessageHandler(qt_message_to_stderr);
}

} // namespace vantri::log

namespace vantri::fmt {

QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\'':
            out += QLatin1String("\\'");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('\'');
    return out;
}

QString list(const QStringList& items) {
    QStringList parts;
    parts.reserve(items.size());
    for (const QString& item : items)
        parts << quoted(item);
    return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
}

} // namespace vantri::fmt
