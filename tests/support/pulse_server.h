#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A sound server of a test's own, beside the test bed's: it can be frozen, and its devices
// pulled out, without disturbing the other suites. Two null sinks, like the test bed's.
namespace vantri::test {

inline constexpr char PRIVATE_SPEAKERS_SINK[] = "private_speakers";
inline constexpr char PRIVATE_SPEAKERS_DESCRIPTION[] = "Private Speakers";

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts it and waits until it answers.
    bool start();
    QString error_text() const { return error_; }
    // The address for PULSE_SERVER.
    QString address() const;

    // Stops the server's process dead (SIGSTOP), as a sound server that hangs, and lets it go on.
    void freeze();
    void thaw();
    // A null sink more, as a device plugged in (description: one word); returns its module for
    // unload_module, or -1.
    int load_sink(const QString& name, const QString& description);
    bool unload_module(int module);
    // The streams playing into its sinks, by index, and ending one from the server's side.
    QList<int> sink_inputs();
    bool kill_sink_input(int index);

private:
    bool pactl(const QStringList& arguments, QByteArray* output = nullptr);

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    QString error_;
};

} // namespace vantri::test
