// The yardstick of the whole-program benchmarks: the least a Qt Widgets program with a media
// player can be. It shows a 400x180 window titled "Vantri Bench Bare" with a QMediaPlayer and a
// QAudioOutput, and plays each MP3 whose path arrives as a line on standard input (setSource,
// then play), writing "play <us>" to standard output just before play() is called, with the
// steady clock's microseconds (CLOCK_MONOTONIC, the same in every process). A line
// "queue<TAB>path<TAB>path..." plays the files one after another, each from the end of medium of
// the one before, the way a program queues sentences with this player.

#include <QApplication>
#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QSocketNotifier>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int WINDOW_WIDTH = 400;
constexpr int WINDOW_HEIGHT = 180;
constexpr char WINDOW_TITLE[] = "Vantri Bench Bare";

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    window.setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    QMediaPlayer player(&window);
    QAudioOutput output(&window);
    output.setVolume(1.0f);
    player.setAudioOutput(&output);
    window.show();

    QStringList queued;
    QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &app, [&](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::EndOfMedia || queued.isEmpty())
            return;
        player.setSource(QUrl::fromLocalFile(queued.takeFirst()));
        player.play();
    });

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false); // the driver closed its end; the window stays until killed
            return;
        }
        pending.append(buffer, got);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QFile::decodeName(pending.left(end));
            pending.remove(0, end + 1);
            QString path = line;
            if (line.startsWith(QStringLiteral("queue\t"))) {
                queued = line.split(QLatin1Char('\t')).mid(1);
                path = queued.takeFirst();
            }
            player.setSource(QUrl::fromLocalFile(path));
            const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            std::printf("play %lld\n", now);
            std::fflush(stdout);
            player.play();
        }
    });
    return QApplication::exec();
}
