#include "speech_out/tts_worker.h"

#include "app/last_resort.h"
#include "app/log.h"
#include "app/service_urls.h"
#include "platform/edge/edge_tts_client.h"
#include "speech_out/elevenlabs_tts.h"
#include "speech_out/speech_out_constants.h"

#include <QDir>
#include <QFileInfo>

namespace vantri::speech_out {
namespace {

// Other threads (GStreamer, PulseAudio, Qt) read the process environment while this one runs, and
// setenv racing getenv can crash the process: a variable is written only when its value changes.
void put_env_if_changed(const char* name, const QByteArray& value) {
    if (qEnvironmentVariableIsSet(name) && qgetenv(name) == value)
        return;
    qputenv(name, value);
}

} // namespace

TTSWorker::TTSWorker(RequestQueue& queue_arg, QString output_tmpl_arg, QString eleven_key_arg,
                     QString azure_key_arg, QString azure_region_arg, AudioFileRegistry& files,
                     QObject* parent)
    : QThread(parent), queue(queue_arg), output_tmpl(std::move(output_tmpl_arg)),
      eleven_key(std::move(eleven_key_arg)), azure_key(std::move(azure_key_arg)),
      azure_region(std::move(azure_region_arg)), files_(files) {}

TTSWorker::~TTSWorker() {
    if (isRunning()) {
        stop();
        wait();
    }
}

void TTSWorker::stop() {
    // The flag is cleared before the marker is put: a worker that takes a marker while its own
    // flag is still set knows the marker was meant for an earlier worker.
    _running = false;
    queue.put(SpeechRequest::stop_marker());
    quit();
}

void TTSWorker::run() {
    last_resort::guard([this] {
        for (;;) {
            if (!_running)
                return;
            std::optional<SpeechRequest> item = queue.take(std::chrono::milliseconds(TAKE_WAIT_MS));
            if (!item)
                continue;
            if (item->is_stop_marker()) {
                if (!_running)
                    return;
                continue; // left behind by a worker that ended while busy
            }
            try {
                handle(*item);
            } catch (...) {
                log::error(QStringLiteral("Speech request dropped after an unexpected failure: %1")
                               .arg(current_exception_failure().repr()));
            }
        }
    });
}

QString TTSWorker::claim_next_path() {
    for (;;) {
        ++counter;
        QString path = output_tmpl;
        path.replace(QString::fromLatin1(FILE_NUMBER_PLACEHOLDER), QString::number(counter));
        if (files_.claim(path))
            return path;
        // Still waiting, playing or waiting for its deletion: pass over this name.
    }
}

void TTSWorker::handle(const SpeechRequest& request) {
    const QString path = claim_next_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const bool written = request.svc.value_or(QString()) == QLatin1String(SERVICE_AZURE)
                             ? synthesize_with_edge(request, path)
                             : synthesize_with_elevenlabs(request, path);
    if (!written) {
        files_.release(path);
        return;
    }
    emit file_ready(path);
}

bool TTSWorker::synthesize_with_edge(const SpeechRequest& request, const QString& path) {
    put_env_if_changed("SPEECH_KEY", azure_key.toUtf8());
    put_env_if_changed("SPEECH_REGION",
                       azure_region.isEmpty() ? QByteArray(DEFAULT_AZURE_REGION) : azure_region.toUtf8());
    Failure failure;
    const edge::EdgeTtsClient client;
    if (client.synthesize(request.text.value_or(QString()), request.voice.value_or(QString()),
                          request.rate.value_or(QString()), path, &failure))
        return true;
    log::error(QStringLiteral("Azure TTS error: %1").arg(failure.plain()));
    return false;
}

bool TTSWorker::synthesize_with_elevenlabs(const SpeechRequest& request, const QString& path) {
    const ElevenLabsTts elevenlabs(services::elevenlabs_api_base());
    return elevenlabs.synthesize(request.text.value_or(QString()), request.voice.value_or(QString()),
                                 eleven_key, path);
}

} // namespace vantri::speech_out
