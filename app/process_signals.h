#pragma once

#include <QObject>
#include <QString>

#include <memory>

// How the process meets the signals that come from outside it or from a fault.
namespace vantri::process_signals {

// Fatal signals (Linux: SIGSEGV, SIGABRT, SIGBUS, SIGFPE; Windows: those the C runtime raises):
// one ERROR line "Fatal signal <name>" with the stack trace in the log, then the signal's default
// action, so that the process still ends by that signal. Call once, on the main thread, right
// after the log is set up; a stack overflow on that thread is reported too.
void install_fatal_handlers();

// The name of a signal as the log writes it ("SIGTERM"); "signal <n>" for one without a name here.
QString signal_name(int number);

// Requests to quit from outside (Linux: SIGTERM, SIGINT, SIGHUP; Windows: Ctrl+C, Ctrl+Break and
// the closing of the console). Each arrives on the GUI thread as quit_requested, through the event
// loop, never inside the signal handler, so that the program can end the way a closed window ends
// it. While one of these lives (on the GUI thread, after the application object) those signals no
// longer end the process by themselves; at its end they do again. One at a time.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void quit_requested(const QString& signal_name);

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

} // namespace vantri::process_signals
