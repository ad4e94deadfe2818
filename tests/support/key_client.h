#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// build/tests/vantri-test-key-client as a separate process: "another program" that holds the
// keyboard focus and tells every key it receives, or that holds Ctrl+Tab with a grab of its own.
namespace vantri::test {

class KeyClient {
public:
    KeyClient() = default;
    ~KeyClient();
    KeyClient(const KeyClient&) = delete;
    KeyClient& operator=(const KeyClient&) = delete;

    // A client with a window of that title; waits until it is mapped.
    bool start_window(const QString& title);
    // A client that grabs Ctrl+Tab in the lock variants named ("all", or some of none, caps, num,
    // both, joined by commas); waits until it has tried them all.
    bool start_grab(const QString& variants);
    void stop();

    unsigned long window() const { return window_; }
    // Gives the window the keyboard focus the way a click would (through the window manager), and
    // waits until the window has it.
    bool focus();
    // Whether the X server gives the window the keyboard now.
    bool has_input_focus() const;

    // The lines printed so far ("press Tab 4", "focus in", "grab none ok", ...), and whether one
    // equal to line has come, waiting up to timeout_ms for it.
    QStringList lines();
    bool wait_for_line(const QString& line, int timeout_ms);
    // The same for a line that begins with prefix ("release Caps_Lock", whatever the state).
    bool wait_for_prefix(const QString& prefix, int timeout_ms);
    // Forgets the lines so far.
    void clear();
    // Key events received (the "press ..."/"release ..." lines), in order.
    QStringList key_lines();

private:
    bool start(const QStringList& arguments, const QString& ready_prefix);

    std::unique_ptr<QProcess> process_;
    QByteArray pending_;
    QStringList lines_;
    unsigned long window_ = 0;
    bool focused_ = false; // as its last focus line said
};

} // namespace vantri::test
