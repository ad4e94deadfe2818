#include "standin_process.h"

#include "program_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QThread>

namespace vantri::test {

StandinProcess::~StandinProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
}

bool StandinProcess::start(const QStringList& extra_arguments) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->start(QDir(build_dir()).filePath(QStringLiteral("vantri-standin")),
                    QStringList{QStringLiteral("--port"), QStringLiteral("0")} + extra_arguments);
    if (!process_->waitForStarted(10000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        process_->waitForReadyRead(100);
        output_ += process_->readAllStandardOutput();
        const qsizetype end = output_.indexOf('\n');
        if (end >= 0) {
            const QByteArray first = output_.left(end).trimmed();
            if (!first.startsWith("listening on "))
                return false;
            port_ = static_cast<quint16>(first.mid(13).toUInt());
            output_.remove(0, end + 1);
            return port_ != 0;
        }
    }
    return false;
}

QString StandinProcess::base_url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

void StandinProcess::point_at_me(QProcessEnvironment& environment) const {
    environment.insert(QStringLiteral("VANTRI_KEY_SERVICE_URL"), base_url() + QStringLiteral("/get-keys"));
    environment.insert(QStringLiteral("VANTRI_EDGE_TTS_BASE"), base_url());
    environment.insert(QStringLiteral("VANTRI_ELEVENLABS_API_BASE"), base_url());
    environment.insert(
        QStringLiteral("VANTRI_SPEECH_ENDPOINT"),
        QStringLiteral("ws://127.0.0.1:%1/speech/recognition/conversation/cognitiveservices/v1").arg(port_));
}

QJsonObject StandinProcess::control(const QString& path, const QByteArray& post) const {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(base_url() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = post.isNull() ? manager.get(request) : manager.post(request, post);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(10000);
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return object;
}

QStringList StandinProcess::request_lines() {
    if (process_)
        output_ += process_->readAllStandardOutput();
    return QString::fromUtf8(output_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool StandinProcess::wait_for_line(const QString& line, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    do {
        if (request_lines().contains(line))
            return true;
        if (process_)
            process_->waitForReadyRead(100);
        else
            QThread::msleep(100);
    } while (clock.elapsed() < timeout_ms);
    return request_lines().contains(line);
}

} // namespace vantri::test
