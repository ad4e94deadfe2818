#pragma once

#include "platform/speech/recognition_frames.h"
#include "platform/speech/speech_recognizer.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What the service's text messages mean for the recognition: which turn they belong to, and what
// a final phrase or the end of a turn makes of it. Needs no connection.
namespace vantri::speech {

// The turn in hand, as the client knows it: its request id, and where its audio lies in the
// stream of audio taken (positions in bytes since the capture began).
struct TurnInHand {
    QByteArray request_id;
    qint64 audio_begin = 0; // the position of the turn's first audio byte
    qint64 audio_sent = 0;  // the position of the next byte to send
};

// A cancellation a phrase asks for.
struct PhraseCancellation {
    CancellationErrorCode code = CancellationErrorCode::NoError;
    QString details;
};

struct ServiceOutcome {
    enum class Kind {
        Nothing, // another turn's, not understood, or nothing to act on (turn.start, hypotheses, ...)
        Phrase,  // a final phrase of this turn
        TurnEnd, // the service ended this turn
    };
    Kind kind = Kind::Nothing;
    // Phrase: the result it gives (offset counted from the start of the stream), or the
    // cancellation, or neither (the end of a dictation).
    std::optional<RecognitionResult> result;
    std::optional<PhraseCancellation> cancellation;
    // Phrase with a result: the stream position where the phrase ends.
    qint64 phrase_end = 0;
};

// One text message of the service, read against the turn in hand. A phrase's offset and duration
// are kept to the audio of the turn that was sent (the service cannot have heard more).
ServiceOutcome read_service_message(const QByteArray& message, const TurnInHand& turn);

} // namespace vantri::speech
