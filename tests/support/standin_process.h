#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class QProcessEnvironment;

// build/vantri-standin as a separate process, for whole-program tests.
namespace vantri::test {

class StandinProcess {
public:
    StandinProcess() = default;
    ~StandinProcess();

    // Starts it on a free port and waits for its "listening on PORT" line.
    bool start(const QStringList& extra_arguments = {});
    quint16 port() const { return port_; }
    QString base_url() const;
    // Points a program at the stand-in: the key service, Edge read-aloud, ElevenLabs and speech
    // recognition.
    void point_at_me(QProcessEnvironment& environment) const;
    // A call to its control endpoint (/_standin/...): GET, or POST with the JSON body; the JSON
    // answer, empty when there was none.
    QJsonObject control(const QString& path, const QByteArray& post = QByteArray()) const;
    // The request lines it printed so far ("<METHOD> <path> <status>").
    QStringList request_lines();
    bool wait_for_line(const QString& line, int timeout_ms);

private:
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QByteArray output_;
};

} // namespace vantri::test
