#pragma once

#include "speech_out/audio_file_registry.h"
#include "speech_out/request_queue.h"

#include <QString>
#include <QThread>

#include <atomic>

namespace vantri::speech_out {

// Takes requests from the shared queue one at a time, has each synthesized into tts_<n>.mp3 by
// the service it names, and announces every finished file. Built with the keys in force; it is
// never reconfigured: new keys mean a new worker.
class TTSWorker : public QThread {
    Q_OBJECT
public:
    TTSWorker(RequestQueue& queue, QString output_tmpl, QString eleven_key, QString azure_key,
              QString azure_region, AudioFileRegistry& files, QObject* parent = nullptr);
    ~TTSWorker() override;

    // GUI thread: tells the worker to end after the request in hand; returns at once.
    void stop();

    RequestQueue& queue;
    const QString output_tmpl;
    const QString eleven_key;
    const QString azure_key;
    const QString azure_region;
    std::atomic<bool> _running{true};
    int counter = 0;

signals:
    // A complete, closed audio file.
    void file_ready(const QString& path);

protected:
    void run() override;

private:
    void handle(const SpeechRequest& request);
    QString claim_next_path();
    bool synthesize_with_edge(const SpeechRequest& request, const QString& path);
    bool synthesize_with_elevenlabs(const SpeechRequest& request, const QString& path);

    AudioFileRegistry& files_;
};

} // namespace vantri::speech_out
