#pragma once

#include <QString>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

namespace vantri::speech {
class SpeechRecognizer;
struct SpeechConfig;
struct RecognitionEventArgs;
struct CancellationEventArgs;
} // namespace vantri::speech

namespace vantri::speech_in {

// Continuous recognition of one microphone, handing every recognized phrase to the GUI thread.
// Construction decides once whether the worker can run (_enabled); every problem becomes log
// lines and a disabled worker, never a failure of the constructor. The recognizer works on a
// thread of its own; this worker's thread only asks it to start and then idles in its event loop
// until stop. A worker serves once: built, started at most once, stopped, released.
class AzureSTTWorker : public QThread {
    Q_OBJECT
public:
    // GUI thread. An empty region means "eastus"; device_name absent (or blank) means the default
    // microphone.
    AzureSTTWorker(const QString& key, const QString& region, const std::optional<QString>& device_name,
                   QObject* parent = nullptr);
    ~AzureSTTWorker() override;

    // GUI thread: asks the recognizer to stop (without waiting for it), ends the event loop and
    // waits for the thread to end. Once it has returned no more sound is taken from the
    // microphone, also when it came before run had started recognition. Events the recognizer
    // still raises afterwards (the last phrases) are handled as any other, as long as the worker
    // lives.
    void stop();

    // Whether the recognizer is done: nothing of it runs and it will raise no more events. Its
    // owner keeps a stopped worker until then.
    bool recognition_over() const;
    bool wait_for_recognition_over(int timeout_ms) const;

    // Written only during construction.
    bool _enabled = false;
    std::unique_ptr<speech::SpeechRecognizer> recognizer;

    // The recognizer's handlers, called on its thread.
    void _on_recognized(const speech::RecognitionEventArgs& event);
    void _on_canceled(const speech::CancellationEventArgs& event);

signals:
    // One recognized phrase, trimmed, never empty; emitted on the recognizer's thread.
    void transcribed(const QString& text);

protected:
    void run() override;

private:
    void make_recognizer(const speech::SpeechConfig& speech, const QString& device);
    void wire_events();

    // Orders run's start of recognition against stop: a stop that comes first means no start.
    std::mutex start_mutex_;
    bool stop_requested_ = false;
};

} // namespace vantri::speech_in
