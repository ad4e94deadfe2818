#include "speech_in/azure_stt_worker.h"

#include "app/failure.h"
#include "app/log.h"
#include "platform/speech/speech_recognizer.h"
#include "speech_in/speech_in_constants.h"
#include "speech_in/speech_sdk.h"

using namespace Qt::StringLiterals;

namespace vantri::speech_in {
namespace {

// How a cancellation's values are written into the log: the reason by its name, the details
// quoted, either one None when the event carries none.
QString reason_text(const std::optional<speech::CancellationReason>& reason) {
    return reason ? u"CancellationReason."_s + speech::reason_name(*reason) : u"None"_s;
}

QString details_text(const std::optional<QString>& details) {
    return details ? vantri::fmt::quoted(details->trimmed()) : u"None"_s;
}

} // namespace

AzureSTTWorker::AzureSTTWorker(const QString& key, const QString& region,
                               const std::optional<QString>& device_name, QObject* parent)
    : QThread(parent) {
    setObjectName(QLatin1String(WORKER_THREAD_NAME));
    _enabled = false;
    if (!speech_sdk_available()) {
        log::error(u"Azure STT disabled: the speech recognition package cannot be loaded in this build."_s);
        return;
    }
    if (key.isEmpty()) {
        log::error(u"Azure STT disabled: missing Azure key."_s);
        return;
    }
    QString requested = device_name.value_or(QString()).trimmed();
    if (!requested.isEmpty() && requested.toLower().contains(QLatin1String(OUTPUT_MARKER))) {
        log::warning(u"Requested device looks like an OUTPUT ('%1'); ignoring and using default mic."_s.arg(
            requested));
        requested.clear();
    }
    try {
        const speech::SpeechConfig speech = speech::SpeechConfig::from_subscription(
            key, region.isEmpty() ? QLatin1String(DEFAULT_AZURE_REGION) : region);
        if (!requested.isEmpty()) {
            try {
                make_recognizer(speech, requested);
            } catch (...) {
                log::warning(u"Requested device '%1' failed to open (%2); falling back to default mic."_s.arg(
                    requested, current_exception_failure().repr()));
            }
        }
        if (!recognizer) {
            try {
                make_recognizer(speech, QString());
            } catch (...) {
                log::error(
                    u"Default microphone failed to open: %1"_s.arg(current_exception_failure().repr()));
                return;
            }
        }
        wire_events();
        _enabled = true;
    } catch (...) {
        log::error(u"Azure STT init failed: %1"_s.arg(current_exception_failure().repr()));
        _enabled = false;
    }
}

AzureSTTWorker::~AzureSTTWorker() {
    if (isRunning()) {
        quit();
        wait();
    }
    // The recognizer goes with the worker: whatever of it still runs ends at once.
    recognizer.reset();
}

void AzureSTTWorker::make_recognizer(const speech::SpeechConfig& speech, const QString& device) {
    if (!device.isEmpty()) {
        log::info(u"Azure STT: trying requested input device: %1"_s.arg(device));
        const speech::AudioConfig audio = speech::AudioConfig::from_microphone_input(device);
        recognizer = std::make_unique<speech::SpeechRecognizer>(speech, audio);
    } else {
        log::info(u"Azure STT: using default microphone"_s);
        const speech::AudioConfig audio = speech::AudioConfig::from_default_microphone();
        recognizer = std::make_unique<speech::SpeechRecognizer>(speech, audio);
    }
}

void AzureSTTWorker::wire_events() {
    recognizer->recognized.connect(
        [this](const speech::RecognitionEventArgs& event) { _on_recognized(event); });
    recognizer->session_started.connect(
        [](const speech::SessionEventArgs&) { log::info(u"Azure STT: session started"_s); });
    recognizer->session_stopped.connect(
        [](const speech::SessionEventArgs&) { log::info(u"Azure STT: session stopped"_s); });
    recognizer->canceled.connect([this](const speech::CancellationEventArgs& event) { _on_canceled(event); });
}

void AzureSTTWorker::run() {
    if (!_enabled) {
        log::error(u"Azure STT run skipped: not enabled."_s);
        return;
    }
    try {
        {
            std::lock_guard lock(start_mutex_);
            if (!stop_requested_)
                recognizer->start_continuous_recognition_async();
        }
        // Nothing of the program lives on this loop: it only keeps the thread while the
        // recognizer works.
        exec();
    } catch (...) {
        log::error(u"Azure STT run error: %1"_s.arg(current_exception_failure().repr()));
    }
}

void AzureSTTWorker::stop() {
    if (_enabled) {
        try {
            std::lock_guard lock(start_mutex_);
            stop_requested_ = true;
            recognizer->stop_continuous_recognition_async();
        } catch (...) {
            log::error(u"Azure STT stop error: %1"_s.arg(current_exception_failure().repr()));
        }
    }
    // A quit that comes before the loop is entered still ends it at once.
    quit();
    wait();
}

bool AzureSTTWorker::recognition_over() const {
    return !recognizer || recognizer->is_idle();
}

bool AzureSTTWorker::wait_for_recognition_over(int timeout_ms) const {
    return !recognizer || recognizer->wait_until_idle(timeout_ms);
}

void AzureSTTWorker::_on_recognized(const speech::RecognitionEventArgs& event) {
    try {
        const QString text = event.result.text.trimmed();
        if (text.isEmpty())
            return;
        emit transcribed(text);
        log::info(u"Azure STT recognized: %1"_s.arg(text));
    } catch (...) {
        log::error(u"Azure STT recognized handler error: %1"_s.arg(current_exception_failure().repr()));
    }
}

void AzureSTTWorker::_on_canceled(const speech::CancellationEventArgs& event) {
    log::error(u"Azure STT canceled: reason=%1 details=%2"_s.arg(reason_text(event.reason),
                                                                 details_text(event.error_details)));
}

} // namespace vantri::speech_in
