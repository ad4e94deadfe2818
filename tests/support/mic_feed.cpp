#include "mic_feed.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <array>
#include <cstring>

namespace vantri::test {
namespace {

// A WAV file's canonical header, and where in it the byte rate stands.
constexpr qint64 WAV_HEADER_BYTES = 44;
constexpr int WAV_BYTE_RATE_AT = 28;

} // namespace

int microphone_streams(qint64 pid) {
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    pactl.waitForFinished(10000);
    const QString text = QString::fromLocal8Bit(pactl.readAllStandardOutput());
    return int(text.count(QStringLiteral("application.process.id = \"%1\"").arg(pid)));
}

int threads_named(const QString& name) {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && QString::fromLocal8Bit(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

MicFeed::MicFeed() = default;

MicFeed::~MicFeed() {
    if (player_ && player_->state() != QProcess::NotRunning) {
        player_->kill();
        player_->waitForFinished(3000);
    }
}

QString MicFeed::speech_file(const QString& text, QString* error) {
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("speech_%1.wav").arg(++serial_));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, QStringLiteral("--"), text});
    if (!espeak.waitForFinished(30000) || espeak.exitStatus() != QProcess::NormalExit ||
        espeak.exitCode() != 0 || duration_ms(path) <= 0) {
        if (error)
            *error = QStringLiteral("espeak-ng failed: %1")
                         .arg(QString::fromLocal8Bit(espeak.readAllStandardError()));
        return QString();
    }
    return path;
}

qint64 MicFeed::duration_ms(const QString& wav) {
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The header into an array of its own size: GCC's bounds check, in the sanitizer build, cannot
    // see a size test on a QByteArray and takes its pointer for the empty array's.
    std::array<char, WAV_HEADER_BYTES> header{};
    if (file.read(header.data(), WAV_HEADER_BYTES) != WAV_HEADER_BYTES ||
        std::memcmp(header.data(), "RIFF", 4) != 0)
        return -1;
    const quint32 byte_rate = qFromLittleEndian<quint32>(header.data() + WAV_BYTE_RATE_AT);
    // The data chunk: espeak-ng writes the size of a stream, so the file's size counts.
    const QByteArray data = QByteArray(header.data(), WAV_HEADER_BYTES) + file.readAll();
    const qsizetype at = data.indexOf("data", 12);
    if (byte_rate == 0 || at < 0)
        return -1;
    return qint64(data.size() - at - 8) * 1000 / byte_rate;
}

bool MicFeed::start(const QString& wav, QString* error) {
    if (player_ && player_->state() != QProcess::NotRunning && !wait_until_played(60000, error))
        return false;
    player_ = std::make_unique<QProcess>();
    player_->start(QStringLiteral("paplay"),
                   {QStringLiteral("--device=%1").arg(QLatin1String(MIC_FEED_SINK)), wav});
    if (!player_->waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("paplay did not start: %1").arg(player_->errorString());
        return false;
    }
    return true;
}

bool MicFeed::wait_until_played(int timeout_ms, QString* error) {
    if (!player_)
        return true;
    if (!player_->waitForFinished(timeout_ms)) {
        if (error)
            *error = QStringLiteral("paplay did not end");
        return false;
    }
    const bool ok = player_->exitStatus() == QProcess::NormalExit && player_->exitCode() == 0;
    if (!ok && error)
        *error =
            QStringLiteral("paplay failed: %1").arg(QString::fromLocal8Bit(player_->readAllStandardError()));
    player_.reset();
    return ok;
}

bool MicFeed::play(const QString& wav, QString* error) {
    return start(wav, error) && wait_until_played(60000, error);
}

bool MicFeed::say(const QString& text, QString* error) {
    const QString wav = speech_file(text, error);
    return !wav.isEmpty() && play(wav, error);
}

} // namespace vantri::test
