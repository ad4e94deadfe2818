#pragma once

#include "config/keys.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace vantri::speech_in {

class AzureSTTWorker;

// What dictation needs of the window it serves: the input line, the microphone and Auto buttons,
// the speak action, and the keys and input device the window keeps.
class DictationHost {
public:
    virtual ~DictationHost() = default;
    virtual QString input_text() const = 0;
    virtual void set_input_text(const QString& text) = 0;
    virtual bool mic_on() const = 0;
    virtual bool auto_on() const = 0;
    // Unchecks the microphone button; when it was checked, its toggled signal brings
    // on_mic_toggled(false) at once.
    virtual void switch_mic_off() = 0;
    virtual void speak() = 0;
    virtual config::CloudKeys cloud_keys() const = 0;
    virtual QString input_device_name() const = 0;
};

// Dictation on the GUI thread: builds, starts, stops and drops the recognition worker as the
// microphone button changes state, and puts every recognized phrase into the input line (spoken
// 100 ms later when Auto and the microphone are both on). Never lets a failure out.
class DictationControl : public QObject {
    Q_OBJECT
public:
    explicit DictationControl(DictationHost& host, QObject* parent = nullptr);
    // Ends every recognition as shutdown does.
    ~DictationControl() override;

    // "on": a new worker from the keys in force (read afresh) and the stored input device;
    // "off": the worker stopped (blocks until its thread has ended) and dropped. A failure in
    // either is logged and switches the microphone off.
    void on_mic_toggled(bool on);
    // Adds a phrase to the input line, after one blank unless the line is empty or ends with one.
    void append(const QString& phrase);

    // The current worker, or nullptr.
    AzureSTTWorker* stt() const { return stt_.get(); }
    // Workers stopped but whose recognition is still ending (their last phrases still come in).
    int ending_workers() const { return int(retiring_.size()); }

    // The window closes: the worker is stopped, and every recognition still ending is waited for
    // (a bounded time) and then ended, so that no thread is left.
    void shutdown();

private:
    void switch_on();
    void switch_off();
    void release(std::unique_ptr<AzureSTTWorker> worker);
    void free_finished();

    DictationHost& host_;
    std::unique_ptr<AzureSTTWorker> stt_;
    // Released workers whose recognizer still works (it must find them alive).
    std::vector<std::unique_ptr<AzureSTTWorker>> retiring_;
    QTimer retire_timer_;
};

} // namespace vantri::speech_in
