#include "platform/speech/service_messages.h"

using namespace Qt::StringLiterals;

namespace vantri::speech {
namespace {

PhraseCancellation cancellation_of(RecognitionStatus status) {
    switch (status) {
    case RecognitionStatus::Error:
        return {CancellationErrorCode::ServiceError,
                u"The speech service encountered an internal error and could not continue."_s};
    case RecognitionStatus::TooManyRequests:
        return {
            CancellationErrorCode::TooManyRequests,
            u"The number of parallel requests exceeded the number of allowed concurrent transcriptions."_s};
    case RecognitionStatus::BadRequest:
        return {CancellationErrorCode::BadRequestParameters,
                u"Invalid parameter or unsupported audio format in the request."_s};
    case RecognitionStatus::Forbidden:
        return {CancellationErrorCode::Forbidden,
                u"The recognizer is using a free subscription that ran out of quota."_s};
    default:
        return {};
    }
}

ServiceOutcome phrase_outcome(const Phrase& phrase, const TurnInHand& turn) {
    ServiceOutcome outcome;
    outcome.kind = ServiceOutcome::Kind::Phrase;
    const auto recognized = [&](ResultReason reason, const QString& text) {
        // The service has heard no more than was sent: a phrase said to lie beyond it is kept to
        // it, so that the audio kept for a replay, and the next turn, begin where audio is.
        const qint64 turn_ticks = bytes_to_ticks(turn.audio_sent - turn.audio_begin);
        const qint64 offset = qBound<qint64>(0, phrase.offset, turn_ticks);
        const qint64 duration = qBound<qint64>(0, phrase.duration, turn_ticks - offset);
        outcome.phrase_end = turn.audio_begin + ticks_to_bytes(offset + duration);
        outcome.result = RecognitionResult{reason, text, bytes_to_ticks(turn.audio_begin) + offset, duration};
    };
    switch (phrase.status) {
    case RecognitionStatus::Success:
        recognized(ResultReason::RecognizedSpeech, phrase.display_text);
        break;
    case RecognitionStatus::NoMatch:
    case RecognitionStatus::InitialSilenceTimeout:
    case RecognitionStatus::BabbleTimeout:
        recognized(ResultReason::NoMatch, QString());
        break;
    case RecognitionStatus::EndOfDictation:
        break;
    case RecognitionStatus::Error:
    case RecognitionStatus::TooManyRequests:
    case RecognitionStatus::BadRequest:
    case RecognitionStatus::Forbidden:
        outcome.cancellation = cancellation_of(phrase.status);
        break;
    }
    return outcome;
}

} // namespace

ServiceOutcome read_service_message(const QByteArray& message, const TurnInHand& turn) {
    const std::optional<ServiceMessage> parsed = parse_service_message(message);
    // Messages of another turn are not ours to act on.
    if (!parsed || parsed->request_id.compare(turn.request_id, Qt::CaseInsensitive) != 0)
        return {};
    if (parsed->path == "speech.phrase") {
        const std::optional<Phrase> phrase = parse_phrase(parsed->body);
        return phrase ? phrase_outcome(*phrase, turn) : ServiceOutcome();
    }
    ServiceOutcome outcome;
    if (parsed->path == "turn.end")
        outcome.kind = ServiceOutcome::Kind::TurnEnd;
    // turn.start, speech.startDetected, speech.hypothesis, speech.endDetected: nothing to do.
    return outcome;
}

} // namespace vantri::speech
