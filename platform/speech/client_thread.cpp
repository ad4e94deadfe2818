#include "platform/speech/client_thread.h"

#include "app/last_resort.h"

#include <chrono>

namespace vantri::speech::detail {

ClientThread::ClientThread(const SpeechConfig& speech, const AudioConfig& audio, ClientEvents events)
    : speech_(speech), audio_(audio), events_(events) {
    setObjectName(QStringLiteral("vantri-speech"));
}

ClientThread::~ClientThread() {
    abort_and_join();
}

void ClientThread::begin() {
    {
        std::lock_guard lock(control_.mutex);
        if (!control_.idle)
            return;
        control_.idle = false;
        control_.stop_requested = false;
        control_.abort_requested = false;
    }
    wait(); // a run that has just gone idle may still be leaving run()
    start();
}

void ClientThread::request_stop() {
    std::lock_guard lock(control_.mutex);
    control_.stop_requested = true;
    if (control_.session)
        QMetaObject::invokeMethod(control_.session, &RecognitionSession::stop, Qt::QueuedConnection);
}

void ClientThread::abort_and_join() {
    {
        std::lock_guard lock(control_.mutex);
        control_.stop_requested = true;
        control_.abort_requested = true;
        if (control_.session)
            QMetaObject::invokeMethod(control_.session, &RecognitionSession::abort, Qt::QueuedConnection);
    }
    wait();
}

bool ClientThread::is_idle() {
    std::lock_guard lock(control_.mutex);
    return control_.idle;
}

bool ClientThread::wait_until_idle(int timeout_ms) {
    std::unique_lock lock(control_.mutex);
    return control_.idle_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                          [this] { return control_.idle; });
}

void ClientThread::run() {
    last_resort::guard([this] {
        RecognitionSession session(speech_, audio_, control_, events_);
        {
            std::lock_guard lock(control_.mutex);
            if (control_.abort_requested)
                return;
            control_.session = &session;
        }
        // Every way a session ends asks the loop to quit.
        session.start();
        exec();
        std::lock_guard lock(control_.mutex);
        control_.session = nullptr;
    });
    {
        std::lock_guard lock(control_.mutex);
        control_.session = nullptr;
        control_.idle = true;
    }
    control_.idle_changed.notify_all();
}

} // namespace vantri::speech::detail
