// The network thread, and the network manager's own HTTP thread with it, end while the
// application object is destroyed, though nobody shut them down: an event that the HTTP thread
// handles once the application object is gone crashes the process at exit.
#include "loopback_server.h"

#include "platform/http/blocking_http.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>

namespace {

constexpr int LINGER_POLLS = 100;
constexpr int LINGER_POLL_MS = 20;

// Names of this process's threads, as the kernel shows them (15 characters at most).
QStringList thread_names() {
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll()).trimmed());
    }
    return names;
}

bool network_threads_run(const QStringList& names) {
    return names.contains(QStringLiteral("vantri-network")) ||
           names.contains(QStringLiteral("QNetworkAccessM"));
}

int fail(const char* what, const QStringList& names) {
    std::fprintf(stderr, "FAIL: %s (threads: %s)\n", what, qPrintable(names.join(QStringLiteral(", "))));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    {
        QCoreApplication app(argc, argv);
        LoopbackServer server;
        const vantri::http::Response response = vantri::http::get(server.url(QStringLiteral("/echo")));
        if (!response.completed)
            return fail(qPrintable(response.error), thread_names());
        if (!network_threads_run(thread_names()))
            return fail("no network thread while the call was served", thread_names());
    }
    // Joined threads may linger a moment in the kernel's list as they exit; ones still running
    // stay there until the static destructors.
    QStringList left = thread_names();
    for (int i = 0; i < LINGER_POLLS && network_threads_run(left); ++i) {
        QThread::msleep(LINGER_POLL_MS);
        left = thread_names();
    }
    if (network_threads_run(left))
        return fail("network threads outlive the application object", left);
    std::printf("PASS: the network threads ended with the application object\n");
    return 0;
}
