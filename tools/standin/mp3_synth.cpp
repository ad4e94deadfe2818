#include "tools/standin/mp3_synth.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>

namespace vantri::standin {

namespace {

constexpr qsizetype CACHE_LIMIT_BYTES = 64 * 1024 * 1024;

QMutex cache_mutex;
QHash<QByteArray, QByteArray> cache;
qsizetype cache_bytes = 0;

QByteArray cache_key(const QString& text, const QString& voice, Mp3Format format) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(voice.toUtf8());
    hash.addData(QByteArray(1, '\0'));
    hash.addData(QByteArray::number(format.sample_rate_hz) + '/' + QByteArray::number(format.kbps));
    hash.addData(QByteArray(1, '\0'));
    hash.addData(text.toUtf8());
    return hash.result();
}

bool run(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return false;
    }
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(1000);
        *error = QStringLiteral("%1 did not finish in time").arg(program);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed (%2): %3")
                     .arg(program)
                     .arg(process.exitCode())
                     .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

QString lame_rate(int hz) {
    // lame takes kHz, with decimals for the 11.025 kHz family.
    if (hz % 1000 == 0)
        return QString::number(hz / 1000);
    return QString::number(hz / 1000.0, 'f', 3).remove(QRegularExpression(QStringLiteral("0+$")));
}

} // namespace

std::optional<QByteArray> synthesize_mp3(const QString& text, const QString& espeak_voice, Mp3Format format,
                                         QString* error) {
    QString ignored;
    if (!error)
        error = &ignored;
    const QByteArray key = cache_key(text, espeak_voice, format);
    {
        QMutexLocker lock(&cache_mutex);
        auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return *it;
    }
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    const QString lame = QStandardPaths::findExecutable(QStringLiteral("lame"));
    if (espeak.isEmpty() || lame.isEmpty()) {
        *error = QStringLiteral("espeak-ng and lame are needed for stand-in audio");
        return std::nullopt;
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary directory: %1").arg(dir.errorString());
        return std::nullopt;
    }
    const QString text_path = dir.filePath(QStringLiteral("text.txt"));
    const QString wav_path = dir.filePath(QStringLiteral("speech.wav"));
    const QString mp3_path = dir.filePath(QStringLiteral("speech.mp3"));
    {
        QFile file(text_path);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = file.errorString();
            return std::nullopt;
        }
        QString spoken = text.trimmed();
        if (spoken.isEmpty())
            spoken = QStringLiteral(".");
        file.write(spoken.toUtf8());
    }
    const QString voice = espeak_voice.isEmpty() ? QStringLiteral("en-us") : espeak_voice;
    if (!run(espeak,
             {QStringLiteral("-v"), voice, QStringLiteral("-w"), wav_path, QStringLiteral("-f"), text_path},
             error))
        return std::nullopt;
    if (!run(lame,
             {QStringLiteral("--quiet"), QStringLiteral("--resample"), lame_rate(format.sample_rate_hz),
              QStringLiteral("-m"), QStringLiteral("m"), QStringLiteral("-b"), QString::number(format.kbps),
              QStringLiteral("--cbr"), QStringLiteral("-t"), wav_path, mp3_path},
             error))
        return std::nullopt;
    QFile mp3(mp3_path);
    if (!mp3.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("lame wrote no file: %1").arg(mp3.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = mp3.readAll();
    if (bytes.size() < 4) {
        *error = QStringLiteral("lame wrote an empty file");
        return std::nullopt;
    }
    QMutexLocker lock(&cache_mutex);
    if (cache_bytes + bytes.size() > CACHE_LIMIT_BYTES) {
        cache.clear();
        cache_bytes = 0;
    }
    cache.insert(key, bytes);
    cache_bytes += bytes.size();
    return bytes;
}

Mp3Worker::Mp3Worker(QObject* parent) : QObject(parent), pool_(new QThreadPool(this)) {
    pool_->setMaxThreadCount(4);
}

Mp3Worker::~Mp3Worker() {
    pool_->waitForDone();
}

void Mp3Worker::synthesize(const QString& text, const QString& espeak_voice, Mp3Format format, Done done) {
    pool_->start([this, text, espeak_voice, format, done = std::move(done)]() mutable {
        QString error;
        std::optional<QByteArray> mp3 = synthesize_mp3(text, espeak_voice, format, &error);
        QMetaObject::invokeMethod(
            this, [done = std::move(done), mp3 = std::move(mp3), error]() { done(mp3, error); },
            Qt::QueuedConnection);
    });
}

} // namespace vantri::standin
