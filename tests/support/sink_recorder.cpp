#include "sink_recorder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantri::test {
namespace {

constexpr int BYTES_PER_MS = SinkRecorder::RATE * 2 / 1000;

} // namespace

SinkRecorder::SinkRecorder(QString sink, QString pulse_server)
    : sink_(std::move(sink)), pulse_server_(std::move(pulse_server)),
      file_(QDir(dir_.path()).filePath(QStringLiteral("monitor.raw"))) {}

SinkRecorder::~SinkRecorder() {
    stop();
}

bool SinkRecorder::start(int timeout_ms) {
    stop();
    QFile::remove(file_);
    mark_ms_ = 0;
    process_ = std::make_unique<QProcess>();
    process_->setStandardOutputFile(file_);
    process_->setStandardErrorFile(file_ + QStringLiteral(".err"));
    if (!pulse_server_.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), pulse_server_);
        process_->setProcessEnvironment(environment);
    }
    // Written straight into a file: the recording never waits for the test's event loop.
    process_->start(QStringLiteral("parec"),
                    {QStringLiteral("--device=%1.monitor").arg(sink_), QStringLiteral("--format=s16le"),
                     QStringLiteral("--rate=%1").arg(RATE), QStringLiteral("--channels=1"),
                     QStringLiteral("--raw"), QStringLiteral("--latency-msec=20")});
    if (!process_->waitForStarted(5000)) {
        error_ = QStringLiteral("parec did not start: %1").arg(process_->errorString());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        if (QFileInfo(file_).size() > 0)
            return true;
        if (process_->state() == QProcess::NotRunning)
            break;
        QThread::msleep(10);
    }
    QFile err(file_ + QStringLiteral(".err"));
    error_ = QStringLiteral("no audio from %1.monitor").arg(sink_);
    if (err.open(QIODevice::ReadOnly))
        error_ += QStringLiteral(": ") + QString::fromLocal8Bit(err.readAll()).trimmed();
    return false;
}

void SinkRecorder::stop() {
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
    process_.reset();
}

QByteArray SinkRecorder::samples() const {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    file.seek(mark_ms_ * BYTES_PER_MS);
    QByteArray data = file.readAll();
    data.truncate(data.size() - data.size() % 2);
    return data;
}

qint64 SinkRecorder::recorded_ms() const {
    return QFileInfo(file_).size() / BYTES_PER_MS;
}

void SinkRecorder::mark() {
    // On a window boundary, so that windows fall at the same times as without a mark.
    mark_ms_ = recorded_ms() / WINDOW_MS * WINDOW_MS;
}

QList<SoundSegment> SinkRecorder::segments(int bridge_ms, double threshold, int window_ms) const {
    return sound_segments(samples(), window_ms, threshold, bridge_ms, mark_ms_);
}

qint64 SinkRecorder::sound_ms(qint64 from_ms, double threshold) const {
    const QList<double> levels = window_levels(samples(), WINDOW_MS);
    qint64 loud = 0;
    for (qsizetype i = std::max<qint64>(0, (from_ms - mark_ms_) / WINDOW_MS); i < levels.size(); ++i)
        if (levels[i] > threshold)
            loud += WINDOW_MS;
    return loud;
}

double SinkRecorder::peak() const {
    const QByteArray data = samples();
    int highest = 0;
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        qint16 sample = 0;
        std::memcpy(&sample, data.constData() + i, sizeof sample);
        highest = std::max(highest, std::abs(int(sample)));
    }
    return highest / 32768.0;
}

QString SinkRecorder::describe(int bridge_ms) const {
    QStringList parts;
    for (const SoundSegment& segment : segments(bridge_ms))
        parts << QStringLiteral("%1-%2").arg(segment.begin_ms).arg(segment.end_ms);
    return QStringLiteral("%1: %2 ms recorded, sound [%3], peak %4")
        .arg(sink_)
        .arg(recorded_ms())
        .arg(parts.join(QStringLiteral(", ")))
        .arg(peak(), 0, 'f', 3);
}

} // namespace vantri::test
