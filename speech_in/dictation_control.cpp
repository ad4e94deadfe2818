#include "speech_in/dictation_control.h"

#include "app/failure.h"
#include "app/log.h"
#include "config/credentials.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_in/speech_in_constants.h"
#include "speech_in/speech_sdk.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>

using namespace Qt::StringLiterals;

namespace vantri::speech_in {
namespace {

void log_input_devices() {
    try {
        QStringList names;
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            names << device.description();
        log::info(u"Qt input devices: %1"_s.arg(vantri::fmt::list(names)));
    } catch (...) {
        // The list serves the log only.
    }
}

} // namespace

DictationControl::DictationControl(DictationHost& host, QObject* parent) : QObject(parent), host_(host) {
    retire_timer_.setInterval(RETIRE_POLL_MS);
    connect(&retire_timer_, &QTimer::timeout, this, &DictationControl::free_finished);
}

DictationControl::~DictationControl() {
    shutdown();
}

void DictationControl::on_mic_toggled(bool on) {
    try {
        if (on)
            switch_on();
        else
            switch_off();
    } catch (...) {
        log::error(u"Mic toggle error: %1"_s.arg(current_exception_failure().repr()));
        host_.switch_mic_off(); // a checked button: the "off" branch runs now, nested
        if (stt_) {
            // The button was not checked, so no "off" came: the failed worker still goes.
            stt_->stop();
            release(std::move(stt_));
        }
    }
}

void DictationControl::switch_on() {
    const config::EffectiveKeys keys = config::get_effective_keys(host_.cloud_keys());
    log_input_devices();
    if (keys.azure_key.isEmpty())
        log::error(u"Mic toggle: No Azure key available."_s);
    if (!speech_sdk_available())
        log::error(u"Mic toggle: the speech recognition module is not available in this build."_s);
    const QString device = host_.input_device_name();
    // Whatever stt held is replaced, not stopped: the callers have stopped it.
    release(std::move(stt_));
    stt_ = std::make_unique<AzureSTTWorker>(keys.azure_key, keys.azure_region,
                                            device.isEmpty() ? std::nullopt : std::optional<QString>(device));
    if (!stt_->_enabled)
        vantri::raise(Failure{QLatin1String(NOT_ENABLED_KIND), QLatin1String(NOT_ENABLED_MESSAGE)});
    connect(stt_.get(), &AzureSTTWorker::transcribed, this, &DictationControl::append, Qt::QueuedConnection);
    stt_->start();
    log::info(u"Mic toggled ON"_s);
}

void DictationControl::switch_off() {
    if (stt_) {
        stt_->stop();
        release(std::move(stt_));
    }
    log::info(u"Mic toggled OFF"_s);
}

void DictationControl::append(const QString& phrase) {
    const QString current = host_.input_text();
    const bool no_blank = current.isEmpty() || current.endsWith(QLatin1Char(' '));
    host_.set_input_text(current + (no_blank ? QString() : u" "_s) + phrase);
    if (host_.mic_on() && host_.auto_on())
        QTimer::singleShot(AUTO_SPEAK_DELAY_MS, this, [this] { host_.speak(); });
}

void DictationControl::release(std::unique_ptr<AzureSTTWorker> worker) {
    if (!worker)
        return;
    if (!worker->isRunning() && worker->recognition_over())
        return; // nothing of it runs: it goes now
    retiring_.push_back(std::move(worker));
    if (!retire_timer_.isActive())
        retire_timer_.start();
}

void DictationControl::free_finished() {
    std::erase_if(retiring_, [](const std::unique_ptr<AzureSTTWorker>& worker) {
        return !worker->isRunning() && worker->recognition_over();
    });
    if (retiring_.empty())
        retire_timer_.stop();
}

void DictationControl::shutdown() {
    if (stt_) {
        stt_->stop();
        release(std::move(stt_));
    }
    QElapsedTimer clock;
    clock.start();
    for (const std::unique_ptr<AzureSTTWorker>& worker : retiring_) {
        if (worker->isRunning())
            worker->stop();
        worker->wait_for_recognition_over(int(qMax<qint64>(0, SHUTDOWN_WAIT_MS - clock.elapsed())));
    }
    retiring_.clear(); // a recognition that did not end in time is ended now
    retire_timer_.stop();
}

} // namespace vantri::speech_in
