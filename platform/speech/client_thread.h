#pragma once

#include "platform/speech/recognition_session.h"

#include <QThread>

namespace vantri::speech::detail {

// The client's own thread: one recognition at a time, each with its session, its socket and its
// microphone living on this thread's event loop.
class ClientThread : public QThread {
    Q_OBJECT
public:
    ClientThread(const SpeechConfig& speech, const AudioConfig& audio, ClientEvents events);
    ~ClientThread() override; // aborts and joins

    // From any thread. Starts a recognition unless one runs.
    void begin();
    void request_stop();
    void abort_and_join();
    bool is_idle();
    bool wait_until_idle(int timeout_ms);

protected:
    void run() override;

private:
    SpeechConfig speech_;
    AudioConfig audio_;
    ClientEvents events_;
    ClientControl control_;
};

} // namespace vantri::speech::detail
