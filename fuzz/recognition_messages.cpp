// Fuzz target: the text messages a hostile or broken recognition service sends, one after another
// (separated by a 0x1E byte in the input), read as the client reads them against the turn in hand
// while audio goes out. The service sends nothing else: the client does not read binary messages.
// Whatever arrives:
// - a message is acted on only when it is this turn's (its X-RequestId, in any case);
// - a phrase ends inside the audio of its turn that was sent, and its result lies there too, so
//   that the audio kept for a replay and the next turn's start stay where audio is;
// - a result has the phrase's text when it is a success, none when it is no match;
// - a cancellation says why;
// - a turn ends, and the next one begins, only on this turn's turn.end.

#include "fuzz/fuzz_check.h"
#include "platform/speech/service_messages.h"
#include "platform/speech/speech_constants.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace speech = vantri::speech;
using speech::ServiceOutcome;

namespace {

// The id of the n-th turn: 32 hex digits, as the client makes them.
QByteArray turn_id(int n) {
    return QByteArray::number(n, 16).toUpper().rightJustified(32, '0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    int turns = 1;
    speech::TurnInHand turn{turn_id(turns), 0, 0};
    qint64 phrase_end = 0;
    for (const QByteArray& message : input.split('\x1e')) {
        // A second of audio goes out between two messages.
        turn.audio_sent += speech::BYTES_PER_SECOND;
        const ServiceOutcome outcome = speech::read_service_message(message, turn);
        const auto parsed = speech::parse_service_message(message);
        const bool ours = parsed && parsed->request_id.compare(turn.request_id, Qt::CaseInsensitive) == 0;
        FUZZ_CHECK(ours || outcome.kind == ServiceOutcome::Kind::Nothing,
                   "another turn's message was acted on");
        switch (outcome.kind) {
        case ServiceOutcome::Kind::Nothing:
            break;
        case ServiceOutcome::Kind::TurnEnd: {
            FUZZ_CHECK(parsed->path == "turn.end", "a turn ended by another message than turn.end");
            // The next turn starts where the last phrase ended (the replay), on a new id.
            const qint64 replay = phrase_end - phrase_end % speech::CHUNK_BYTES;
            turn = {turn_id(++turns), replay, replay};
            break;
        }
        case ServiceOutcome::Kind::Phrase: {
            FUZZ_CHECK(parsed->path == "speech.phrase", "a phrase from another message than speech.phrase");
            FUZZ_CHECK(!(outcome.result && outcome.cancellation),
                       "a phrase that both recognizes and cancels");
            if (outcome.cancellation)
                FUZZ_CHECK(!outcome.cancellation->details.isEmpty(), "a cancellation without details");
            if (!outcome.result)
                break;
            const speech::RecognitionResult& result = *outcome.result;
            FUZZ_CHECK(outcome.phrase_end >= turn.audio_begin && outcome.phrase_end <= turn.audio_sent,
                       "a phrase that ends outside the audio of its turn that was sent");
            const qint64 begin_ticks = speech::bytes_to_ticks(turn.audio_begin);
            const qint64 sent_ticks = speech::bytes_to_ticks(turn.audio_sent);
            FUZZ_CHECK(result.offset >= begin_ticks && result.duration >= 0 &&
                           result.duration <= sent_ticks - result.offset,
                       "a result that lies outside the audio of its turn that was sent");
            const QJsonObject body = QJsonDocument::fromJson(parsed->body).object();
            if (result.reason == speech::ResultReason::RecognizedSpeech)
                FUZZ_CHECK(result.text == body.value(QStringLiteral("DisplayText")).toString(),
                           "a recognized text that is not the phrase's DisplayText");
            else
                FUZZ_CHECK(result.text.isEmpty(), "a no-match result with a text");
            phrase_end = qMax(phrase_end, outcome.phrase_end);
            break;
        }
        }
    }
    return 0;
}
