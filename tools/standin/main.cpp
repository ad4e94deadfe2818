// vantri-standin: local stand-ins of the outside services, for the demo and for tests.
// Prints "listening on PORT" as its first line, then one line per request.

#include "tools/standin/standin_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}

void print_line(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantri-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local stand-ins of the key service, ElevenLabs, Edge read-aloud and speech "
                       "recognition on 127.0.0.1. "
                       "Faults can be scripted at run time through POST /_standin/faults (see "
                       "tools/standin/standin_server.h)."));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to serve on (0: any free one)."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption edge_token_option(
        QStringLiteral("edge-token"), QStringLiteral("Sec-MS-GEC form the Edge stand-in takes: v1 or v2."),
        QStringLiteral("v1|v2"), QStringLiteral("v2"));
    const QCommandLineOption token_option(QStringLiteral("token"),
                                          QStringLiteral("Key service bearer token."), QStringLiteral("T"),
                                          QString::fromLatin1(vantri::standin::DEFAULT_KEY_SERVICE_TOKEN));
    const QCommandLineOption skew_option(
        QStringLiteral("clock-skew"),
        QStringLiteral("Seconds the stand-in's own clock runs ahead (negative: behind)."),
        QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption strict_option(
        QStringLiteral("edge-strict-headers"),
        QStringLiteral("Also check Origin, User-Agent and the muid cookie on Edge."));
    const QCommandLineOption faults_option(QStringLiteral("faults"),
                                           QStringLiteral("A JSON fault script to apply at start."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption phrases_option(
        QStringLiteral("phrases"),
        QStringLiteral(
            "A text file of phrases, one a line, that speech recognition gives to the stretches of "
            "speech it hears, in order (then it says how long it heard)."),
        QStringLiteral("FILE"));
    parser.addOptions({port_option, edge_token_option, token_option, skew_option, strict_option,
                       faults_option, phrases_option});
    parser.process(app);

    vantri::standin::Settings settings;
    bool ok = false;
    const uint port = parser.value(port_option).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "vantri-standin: --port must be a number from 0 to 65535\n");
        return 2;
    }
    const QString edge_token = parser.value(edge_token_option).toLower();
    if (edge_token != QLatin1String("v1") && edge_token != QLatin1String("v2")) {
        std::fprintf(stderr, "vantri-standin: --edge-token must be v1 or v2\n");
        return 2;
    }
    settings.edge_token_version =
        edge_token == QLatin1String("v1") ? vantri::edge::TokenVersion::V1 : vantri::edge::TokenVersion::V2;
    settings.key_service_token = parser.value(token_option).toUtf8();
    settings.clock_skew_seconds = parser.value(skew_option).toLongLong(&ok);
    if (!ok) {
        std::fprintf(stderr, "vantri-standin: --clock-skew must be a whole number of seconds\n");
        return 2;
    }
    if (parser.isSet(strict_option)) {
        settings.check_origin = true;
        settings.check_user_agent = true;
        settings.check_muid = true;
    }

    vantri::standin::StandinServer server(settings);
    if (parser.isSet(faults_option)) {
        QFile file(parser.value(faults_option));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "vantri-standin: cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        QString error;
        if (!document.isObject() || !server.apply_json(document.object(), &error)) {
            std::fprintf(stderr, "vantri-standin: bad fault script: %s\n",
                         qPrintable(error.isEmpty() ? QStringLiteral("not a JSON object") : error));
            return 2;
        }
    }
    if (parser.isSet(phrases_option)) {
        QFile file(parser.value(phrases_option));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            std::fprintf(stderr, "vantri-standin: cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        QList<vantri::standin::PhraseScript> phrases;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (line.trimmed().isEmpty())
                continue;
            vantri::standin::PhraseScript phrase;
            phrase.text = line.trimmed();
            phrases.append(phrase);
        }
        server.speech().script_phrases(phrases);
    }
    server.set_request_logger(print_line);
    if (!server.start(static_cast<quint16>(port))) {
        std::fprintf(stderr, "vantri-standin: cannot listen on 127.0.0.1:%u: %s\n", port,
                     qPrintable(server.error_text()));
        return 1;
    }
    print_line("listening on " + QByteArray::number(server.port()));

    // SIGINT and SIGTERM end the event loop, so the server stops cleanly.
    if (::pipe(signal_pipe) == 0) {
        auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
    }
    const int status = app.exec();
    server.stop();
    return status;
}
