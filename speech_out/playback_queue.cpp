#include "speech_out/playback_queue.h"

#include "app/failure.h"
#include "app/log.h"
#include "speech_out/speech_out_constants.h"

#include <QFile>
#include <QMediaDevices>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace vantri::speech_out {

PlaybackQueue::PlaybackQueue(AudioPlayer& player, AudioFileRegistry& files, QObject* parent)
    : QObject(parent), player_(player), files_(files) {
    connect(&player_, &AudioPlayer::outputMoved, this, &PlaybackQueue::on_output_moved);
    connect(&player_, &AudioPlayer::outputFailed, this, &PlaybackQueue::on_output_failed);
}

void PlaybackQueue::play_file(const QString& path) {
    play_queue_.append(path);
    if (!is_playing_)
        _play_next();
}

void PlaybackQueue::_play_next() {
    if (play_queue_.isEmpty())
        return;
    current_ = play_queue_.takeFirst();
    is_playing_ = true;
    player_.stop();
    player_.set_source(QUrl::fromLocalFile(current_));
    player_.play();
}

void PlaybackQueue::_on_media_status(AudioPlayer::MediaStatus status) {
    if (!is_playing_)
        return;
    if (status == AudioPlayer::EndOfMedia) {
        finish_current();
    } else if (status == AudioPlayer::InvalidMedia) {
        // A file that cannot be played is passed over like one that has played, with a line
        // that says why it was not heard.
        log::error(
            QStringLiteral("Cannot play audio file %1: %2").arg(fmt::quoted(current_), player_.error_text()));
        finish_current();
    }
}

void PlaybackQueue::finish_current() {
    const QString path = player_.source().isLocalFile() ? player_.source().toLocalFile() : current_;
    player_.stop();
    player_.set_source(QUrl());
    delete_later(path);
    is_playing_ = false;
    current_.clear();
    _play_next();
}

void PlaybackQueue::delete_later(const QString& path) {
    awaiting_deletion_.append(path);
    QTimer::singleShot(DELETE_AFTER_PLAY_MS, this, [this, path] {
        if (!awaiting_deletion_.removeOne(path))
            return; // deleted already, at the end of the program
        // The name is free again once its file is gone; until then no worker reuses it.
        files_.release(path);
        QFile file(path);
        if (!file.exists())
            return;
        if (!file.remove())
            raise(Failure{QStringLiteral("FileDeleteError"),
                          QStringLiteral("cannot delete %1: %2").arg(path, file.errorString())});
    });
}

void PlaybackQueue::delete_played_files() {
    for (const QString& path : std::exchange(awaiting_deletion_, {})) {
        files_.release(path);
        QFile::remove(path);
    }
}

AudioOutput* PlaybackQueue::set_output_device(const QAudioDevice& device) {
    try {
        AudioOutput* current = player_.audio_output();
        if (!current)
            raise(Failure{QStringLiteral("OutputDeviceError"),
                          QStringLiteral("the player has no audio output")});
        // The device list is the one Qt keeps up to date: reading it never waits on the sound server.
        if (device.isNull() || !QMediaDevices::audioOutputs().contains(device))
            raise(
                Failure{QStringLiteral("OutputDeviceError"),
                        QStringLiteral("no such output device: %1").arg(fmt::quoted(device.description()))});
        const float volume = current->volume();
        auto* output = new AudioOutput(device, current->parent());
        output->set_volume(volume);
        requested_.append(output);
        player_.set_audio_output(output);
        return output;
    } catch (...) {
        log::error(
            QStringLiteral("Output device change failed: %1").arg(current_exception_failure().plain()));
        return nullptr;
    }
}

void PlaybackQueue::on_output_moved(AudioOutput* output, AudioOutput* replaced) {
    requested_.removeAll(output);
    // The previous output is no longer used.
    if (replaced && replaced != player_.audio_output())
        replaced->deleteLater();
}

void PlaybackQueue::on_output_failed(AudioOutput* output, AudioOutput* kept, const QString& reason) {
    // Only a change this queue was asked for is a failed change; the player's first output is
    // tried again for every file, which reports it.
    if (requested_.removeAll(output) == 0)
        return;
    log::error(QStringLiteral("Output device change failed: %1").arg(reason));
    if (output && output != kept)
        output->deleteLater();
    emit audio_output_changed(kept);
}

} // namespace vantri::speech_out
