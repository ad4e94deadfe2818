#include "hostile_table.h"

namespace vantri::test::hostile {
namespace {

// The texts the HTTP layer gives for each fault, as they end up after the call's own words.
QString http_failure(Fault fault, const QString& limit) {
    switch (fault) {
    case Fault::Refused:
        return QStringLiteral("Connection refused");
    case Fault::Forbidden:
        return QStringLiteral("HTTP 403 Forbidden");
    case Fault::ServerError:
        return QStringLiteral("HTTP 500 Internal Server Error");
    // Qt tells these apart no further: the connection ended before a whole reply had come.
    case Fault::Garbage:
    case Fault::CutShort:
    case Fault::ResetMidStream:
        return QStringLiteral("Connection closed");
    case Fault::Stall:
    case Fault::Trickle:
        return QStringLiteral("timed out after 5 s with too little data");
    case Fault::Huge:
    case Fault::Endless:
        return QStringLiteral("the reply is larger than ") + limit;
    }
    return {};
}

QString edge_list_failure(Fault fault) {
    switch (fault) {
    case Fault::Forbidden:
        return QStringLiteral("The voice list was refused (HTTP 403) even after correcting the clock.");
    case Fault::ServerError:
        return QStringLiteral("The voice list request failed (HTTP 500).");
    case Fault::Stall:
    case Fault::Trickle:
        return QStringLiteral(
            "Could not fetch the voice list: timed out after 30 s with too little data (GET {url})");
    default:
        return QStringLiteral("Could not fetch the voice list: ") +
               http_failure(fault, QStringLiteral("8 MB")) + QStringLiteral(" (GET {url})");
    }
}

QString edge_synthesis_failure(Fault fault) {
    switch (fault) {
    case Fault::Refused:
        return QStringLiteral("Could not connect to the service: Connection refused");
    case Fault::Forbidden:
        return QStringLiteral(
            "The service refused the connection (HTTP 403) even after correcting the clock.");
    case Fault::ServerError:
        return QStringLiteral("The service refused the connection (HTTP 500).");
    case Fault::Garbage:
        return QStringLiteral(
            "The connection to the service failed: The server sent a WebSocket frame with reserved "
            "bits set.");
    case Fault::CutShort:
    case Fault::ResetMidStream:
        return QStringLiteral("The connection closed before the turn ended; the audio is incomplete.");
    case Fault::Stall:
        return QStringLiteral("The service sent nothing for 30 s.");
    case Fault::Trickle:
        return QStringLiteral("The service sent no whole message for 30 s.");
    case Fault::Huge:
    case Fault::Endless:
        return QStringLiteral("The service sent more than 16 MB of audio for one piece of text.");
    }
    return {};
}

// The details our recognition client gives a cancellation for each fault: the upgrade's faults end
// recognition at once, the connection's after the fifth connection in a row that met them.
QString recognition_failure(Fault fault) {
    const QString lost = QStringLiteral(
        "The connection to the speech service was lost 5 times in a row with no phrase recognized (the "
        "last time %1).");
    switch (fault) {
    case Fault::Refused:
        return QStringLiteral("Could not connect to the speech service: Connection refused");
    case Fault::Forbidden:
        return QStringLiteral("The speech service refused the connection (HTTP 403): authentication failed; "
                              "check the Azure key and region.");
    case Fault::ServerError:
        return QStringLiteral("The speech service refused the connection (HTTP 500).");
    case Fault::Garbage:
        return lost.arg(QStringLiteral(
            "the connection failed: The server sent a WebSocket frame with reserved bits set."));
    case Fault::CutShort:
    case Fault::ResetMidStream:
        return lost.arg(QStringLiteral("the connection dropped without a close frame"));
    case Fault::Stall:
    case Fault::Trickle:
        return QStringLiteral("Could not connect to the speech service within 10 s.");
    case Fault::Huge:
    case Fault::Endless:
        return lost.arg(
            QStringLiteral("the connection failed: The server sent a WebSocket message that is too large."));
    }
    return {};
}

// The faults met on an open connection, after which the client connects again.
bool reconnects_after(Fault fault) {
    switch (fault) {
    case Fault::Garbage:
    case Fault::CutShort:
    case Fault::ResetMidStream:
    case Fault::Huge:
    case Fault::Endless:
        return true;
    default:
        return false;
    }
}

constexpr Fault ALL_FAULTS[] = {Fault::Refused,  Fault::Forbidden, Fault::ServerError,    Fault::Garbage,
                                Fault::CutShort, Fault::Stall,     Fault::ResetMidStream, Fault::Huge,
                                Fault::Endless,  Fault::Trickle};

} // namespace

QString fault_name(Fault fault) {
    switch (fault) {
    case Fault::Refused:
        return QStringLiteral("connection refused");
    case Fault::Forbidden:
        return QStringLiteral("403");
    case Fault::ServerError:
        return QStringLiteral("500");
    case Fault::Garbage:
        return QStringLiteral("garbage");
    case Fault::CutShort:
        return QStringLiteral("body cut short");
    case Fault::Stall:
        return QStringLiteral("stall past the time-out");
    case Fault::ResetMidStream:
        return QStringLiteral("closed mid-stream");
    case Fault::Huge:
        return QStringLiteral("50 MB body");
    case Fault::Endless:
        return QStringLiteral("endless body");
    case Fault::Trickle:
        return QStringLiteral("one byte a second");
    }
    return {};
}

QList<Row> hostile_rows() {
    QList<Row> rows;
    // Without demo keys there is no ElevenLabs key, and its voice list reports that in its turn.
    for (Fault fault : ALL_FAULTS) {
        rows.append({Call::KeyService,
                     fault,
                     {QStringLiteral("ERROR Failed to fetch demo keys: ") +
                          http_failure(fault, QStringLiteral("1 MB")) + QStringLiteral(" (GET {url})"),
                      QStringLiteral("WARNING Fetching ElevenLabs voices failed: HTTP 401 Unauthorized (GET "
                                     "{base}/v1/voices)")}});
    }
    for (Fault fault : ALL_FAULTS) {
        rows.append(
            {Call::EdgeVoices,
             fault,
             {QStringLiteral("ERROR Uncaught exception: EdgeVoiceListError('The Edge voice list could not be "
                             "fetched (") +
              edge_list_failure(fault) +
              QStringLiteral("). Vantri needs it to speak: check the internet connection and start Vantri "
                             "again.')")},
             Outcome::LastResort});
    }
    for (Fault fault : ALL_FAULTS) {
        rows.append({Call::ElevenVoices,
                     fault,
                     {QStringLiteral("WARNING Fetching ElevenLabs voices failed: ") +
                      http_failure(fault, QStringLiteral("16 MB")) + QStringLiteral(" (GET {url})")}});
    }
    for (Fault fault : ALL_FAULTS)
        rows.append({Call::EdgeSynthesis,
                     fault,
                     {QStringLiteral("ERROR Azure TTS error: ") + edge_synthesis_failure(fault)}});
    for (Fault fault : ALL_FAULTS) {
        const QString attempt = QStringLiteral("WARNING ElevenLabs TTS failed: ") +
                                http_failure(fault, QStringLiteral("32 MB")) +
                                QStringLiteral(" (POST {url})");
        const QString gave_up = QStringLiteral("ERROR ElevenLabs TTS completely failed.");
        if (fault == Fault::Forbidden)
            rows.append({Call::ElevenSynthesis,
                         fault,
                         {QStringLiteral("ERROR ElevenLabs auth error (403)."), gave_up}});
        else
            rows.append({Call::ElevenSynthesis, fault, {attempt, attempt, attempt, gave_up}});
    }
    // A cancellation is logged, and that is all: the microphone stays on.
    for (Fault fault : ALL_FAULTS) {
        Row row{Call::Recognition,
                fault,
                {QStringLiteral("ERROR Azure STT canceled: reason=CancellationReason.Error details='") +
                 recognition_failure(fault) + u'\''}};
        row.reconnects = reconnects_after(fault);
        rows.append(row);
    }
    return rows;
}

} // namespace vantri::test::hostile
