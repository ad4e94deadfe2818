#include "speech_out/playback_queue.h"

#include "app/failure.h"
#include "app/log.h"
#include "speech_out/speech_out_constants.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaDevices>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace vantri::speech_out {

PlaybackQueue::PlaybackQueue(QMediaPlayer& player, AudioFileRegistry& files, QObject* parent)
    : QObject(parent), player_(player), files_(files) {
    connect(&player_, &QMediaPlayer::errorOccurred, this, &PlaybackQueue::on_player_error);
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
    ++playing_number_;
    restarted_ = false;
    is_playing_ = true;
    player_.stop();
    player_.setSource(QUrl::fromLocalFile(current_));
    player_.play();
}

void PlaybackQueue::_on_media_status(QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::EndOfMedia) {
        // Now and then the player reports the end of a file it has just started, at position 0:
        // the sentence would be lost without a trace. Such a file is started once more.
        if (is_playing_ && !restarted_ && player_.position() == 0 && player_.duration() > 0) {
            restarted_ = true;
            player_.stop();
            player_.setSource(QUrl());
            const qint64 duration = player_.duration();
            player_.setSource(QUrl::fromLocalFile(current_));
            player_.play();
            // Should the second start not come to an end either, the queue moves on regardless.
            QTimer::singleShot(duration + RESTART_SLACK_MS, this, [this, number = playing_number_] {
                if (number == playing_number_ && is_playing_)
                    finish_current();
            });
            return;
        }
        finish_current();
    } else if (status == QMediaPlayer::InvalidMedia)
        pass_over_current(QStringLiteral("invalid media"));
}

void PlaybackQueue::on_player_error(QMediaPlayer::Error error, const QString& description) {
    if (error != QMediaPlayer::NoError)
        pass_over_current(description);
}

void PlaybackQueue::pass_over_current(const QString& reason) {
    // The player reports one broken file twice (an error and an invalid-media status), and after a
    // broken file it may report a stale error for the next one, which then plays normally. So the
    // verdict waits until the player has settled: a file still invalid then is logged once and
    // passed over; one that is playing by then is left to play.
    if (!is_playing_ || passing_over_ == playing_number_)
        return;
    passing_over_ = playing_number_;
    judge_later(playing_number_, reason, PASS_OVER_CHECKS);
}

void PlaybackQueue::judge_later(quint64 number, const QString& reason, int checks_left) {
    QTimer::singleShot(PASS_OVER_SETTLE_MS, this, [this, number, reason, checks_left] {
        if (number != playing_number_ || !is_playing_)
            return;
        const QMediaPlayer::MediaStatus status = player_.mediaStatus();
        const bool playing = player_.playbackState() == QMediaPlayer::PlayingState;
        if (playing && (status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::StalledMedia) &&
            checks_left > 1) {
            judge_later(number, reason, checks_left - 1);
            return;
        }
        passing_over_ = 0;
        if (playing && (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
                        status == QMediaPlayer::BufferedMedia))
            return;
        log::error(QStringLiteral("Cannot play audio file %1: %2").arg(fmt::quoted(current_), reason));
        finish_current();
    });
}

void PlaybackQueue::finish_current() {
    if (!is_playing_)
        return; // the end of a file that was already passed over
    const QString path = player_.source().isLocalFile() ? player_.source().toLocalFile() : current_;
    player_.stop();
    player_.setSource(QUrl());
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

QAudioOutput* PlaybackQueue::set_output_device(const QAudioDevice& device) {
    try {
        QAudioOutput* current = player_.audioOutput();
        if (!current)
            raise(Failure{QStringLiteral("OutputDeviceError"),
                          QStringLiteral("the player has no audio output")});
        if (device.isNull() || !QMediaDevices::audioOutputs().contains(device))
            raise(
                Failure{QStringLiteral("OutputDeviceError"),
                        QStringLiteral("no such output device: %1").arg(fmt::quoted(device.description()))});
        const float volume = current->volume();
        auto* output = new QAudioOutput(device, current->parent());
        output->setVolume(volume);
        // The old output goes first: destroying an output detaches whatever output the player has
        // at that moment, so deleting it after the change would leave the player without one.
        delete current;
        player_.setAudioOutput(output);
        return output;
    } catch (...) {
        log::error(
            QStringLiteral("Output device change failed: %1").arg(current_exception_failure().plain()));
        return nullptr;
    }
}

} // namespace vantri::speech_out
