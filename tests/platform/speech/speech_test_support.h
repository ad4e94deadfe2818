#pragma once

// What the recognition suites share: the events a recognizer raised, collected from its thread,
// and looks at what the stand-in recorded.

#include "platform/speech/speech_recognizer.h"
#include "tools/standin/speech_state.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QThread>

#include <functional>
#include <mutex>

namespace vantri::test {

struct RaisedEvent {
    QString kind; // "recognized", "session_started", "session_stopped", "canceled"
    speech::RecognitionEventArgs recognized;
    speech::CancellationEventArgs canceled;
    QString session_id;
};

class EventLog {
public:
    void attach(speech::SpeechRecognizer& recognizer) {
        recognizer.recognized.connect([this](const speech::RecognitionEventArgs& e) {
            add({QStringLiteral("recognized"), e, {}, e.session_id});
        });
        recognizer.session_started.connect([this](const speech::SessionEventArgs& e) {
            add({QStringLiteral("session_started"), {}, {}, e.session_id});
        });
        recognizer.session_stopped.connect([this](const speech::SessionEventArgs& e) {
            add({QStringLiteral("session_stopped"), {}, {}, e.session_id});
        });
        recognizer.canceled.connect([this](const speech::CancellationEventArgs& e) {
            add({QStringLiteral("canceled"), {}, e, e.session_id});
        });
    }
    QList<RaisedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    QStringList kinds() const {
        QStringList out;
        for (const RaisedEvent& e : events())
            out << e.kind;
        return out;
    }
    // The texts of recognized speech (NoMatch left out).
    QStringList texts() const {
        QStringList out;
        for (const RaisedEvent& e : events())
            if (e.kind == QLatin1String("recognized") &&
                e.recognized.result.reason == speech::ResultReason::RecognizedSpeech)
                out << e.recognized.result.text;
        return out;
    }
    int count(const QString& kind) const { return int(kinds().count(kind)); }
    bool wait_for(const std::function<bool()>& predicate, int timeout_ms) const {
        QElapsedTimer clock;
        clock.start();
        while (!predicate()) {
            if (clock.elapsed() > timeout_ms)
                return false;
            QThread::msleep(10);
        }
        return true;
    }
    bool wait_for_kind(const QString& kind, int timeout_ms, int count_wanted = 1) const {
        return wait_for([&] { return count(kind) >= count_wanted; }, timeout_ms);
    }
    QString describe() const {
        QStringList lines;
        for (const RaisedEvent& e : events()) {
            QString line = e.kind;
            if (e.kind == QLatin1String("recognized"))
                line += QStringLiteral(" '%1'").arg(e.recognized.result.text);
            if (e.kind == QLatin1String("canceled"))
                line += QStringLiteral(" %1 %2").arg(speech::error_code_name(e.canceled.error_code),
                                                     e.canceled.error_details.value_or(QString()));
            lines << line;
        }
        return lines.join(QLatin1Char('\n'));
    }

private:
    void add(const RaisedEvent& event) {
        std::lock_guard lock(mutex_);
        events_.append(event);
    }
    mutable std::mutex mutex_;
    QList<RaisedEvent> events_;
};

// Frames of the stand-in's record.
inline bool is_pcm(const standin::SpeechFrame& f) {
    return f.from_client && f.kind == standin::SpeechFrame::Kind::Binary && f.content_type.isEmpty() &&
           !f.body.isEmpty();
}
inline qint64 pcm_bytes(const QList<standin::SpeechFrame>& frames) {
    qint64 total = 0;
    for (const standin::SpeechFrame& f : frames)
        if (is_pcm(f))
            total += f.body.size();
    return total;
}
// Waits until the stand-in has received at least `bytes` of audio (the microphone is flowing).
inline bool wait_for_audio(standin::SpeechState& speech, qint64 bytes, int timeout_ms) {
    return speech.wait_for(
        [bytes](const QList<standin::SpeechFrame>& frames) { return pcm_bytes(frames) >= bytes; },
        timeout_ms);
}
// Every connection in the record has ended (its close is recorded): nothing of it can still come in.
inline bool all_connections_ended(const QList<standin::SpeechFrame>& frames) {
    QList<quint64> open;
    for (const standin::SpeechFrame& f : frames) {
        if (f.kind == standin::SpeechFrame::Kind::Close && f.from_client)
            open.removeAll(f.connection);
        else if (f.kind != standin::SpeechFrame::Kind::Close && !open.contains(f.connection))
            open << f.connection;
    }
    return open.isEmpty();
}

// How many frames of this path the stand-in has sent.
inline int sent_by_standin(const QList<standin::SpeechFrame>& frames, const QByteArray& path) {
    int n = 0;
    for (const standin::SpeechFrame& f : frames)
        n += !f.from_client && f.path == path;
    return n;
}
// Waits until the stand-in has sent `count` frames of this path in all (speech it has begun to
// hear: "speech.startDetected").
inline bool wait_for_standin(standin::SpeechState& speech, const QByteArray& path, int count,
                             int timeout_ms) {
    return speech.wait_for(
        [&](const QList<standin::SpeechFrame>& frames) { return sent_by_standin(frames, path) >= count; },
        timeout_ms);
}

inline QList<standin::SpeechFrame> frames_with(const QList<standin::SpeechFrame>& frames,
                                               const std::function<bool(const standin::SpeechFrame&)>& keep) {
    QList<standin::SpeechFrame> out;
    for (const standin::SpeechFrame& f : frames)
        if (keep(f))
            out << f;
    return out;
}

} // namespace vantri::test
