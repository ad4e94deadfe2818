#pragma once

// The hostile-services table: every outside call the program makes, against every way a service
// can let it down, and what the program must make of each. One row per call and fault; the
// whole-program suite runs them all.
//
// To add a call: a Call value, its entry in CALLS (where the faults go, when the program makes the
// call, how long it may take to give up) and its rows in hostile_rows(); in the suite,
// make_the_call() (what the user does that makes it) and, for a WebSocket, the stand-in's faults
// in fault_setup().

#include "tools/standin/standin_state.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace vantri::test::hostile {

enum class Call { KeyService, EdgeVoices, ElevenVoices, EdgeSynthesis, ElevenSynthesis, Recognition };

// The faults, each as the service would commit it (see fault_script in the suite):
enum class Fault {
    Refused,        // nothing listens: the connection is refused
    Forbidden,      // 403
    ServerError,    // 500
    Garbage,        // bytes that are no reply of the protocol
    CutShort,       // the reply stops early and the connection is closed in order
    Stall,          // the reply stops early and the connection stays open, silent, for good
    ResetMidStream, // the connection is reset in the middle of the reply
    Huge,           // a 50 MB reply
    Endless,        // a reply that never ends
    Trickle,        // a reply that comes one byte a second
};

// What becomes of the program once the call has failed.
enum class Outcome {
    GoesOn,     // it runs on, and the next good sentence is heard
    LastResort, // the failure is the last resort's: "Uncaught exception", and start-up ends
};

struct CallProfile {
    Call call;
    const char* name;
    standin::Route route;
    bool at_start_up;  // made once while the program starts: each row starts it afresh
    int give_up_ms;    // the longest the call may take to fail: its time-outs, retries and waits
    int data_wait_ms;  // its wait for data: a stall or a trickle must not end it sooner
    const char* place; // what "{url}" stands for in its log lines, after the base address
};

inline constexpr char CARTER_VOICE_ID[] = "Qv3hCarterMtnKing8Xz";

inline constexpr CallProfile CALLS[] = {
    {Call::KeyService, "key service", standin::Route::KeyService, true, 5000, 5000, "/get-keys"},
    // A 403 is tried once more after the clock is corrected: two waits at most.
    {Call::EdgeVoices, "Edge voice list", standin::Route::EdgeVoices, true, 2 * 30000, 30000,
     "/consumer/speech/synthesize/readaloud/voices/list"},
    {Call::ElevenVoices, "ElevenLabs voice list", standin::Route::ElevenVoices, true, 5000, 5000,
     "/v1/voices"},
    // Ten seconds to connect, thirty for each message; again after a 403.
    {Call::EdgeSynthesis, "Edge synthesis", standin::Route::EdgeSynthesis, false, 2 * 40000, 30000,
     "/consumer/speech/synthesize/readaloud/edge/v1"},
    // Three attempts, each with its 5 s wait, and a second's pause after each.
    {Call::ElevenSynthesis, "ElevenLabs synthesis", standin::Route::ElevenTts, false, 3 * (5000 + 1000), 5000,
     "/v1/text-to-speech/Qv3hCarterMtnKing8Xz"},
    // Ten seconds for the connection to open, its upgrade answered; a connection lost is opened
    // again at once, four times in a row, and then recognition is canceled.
    {Call::Recognition, "recognition", standin::Route::SpeechRecognition, false, 10000, 10000,
     "/speech/recognition/conversation/cognitiveservices/v1"},
};

inline const CallProfile& profile_of(Call call) {
    for (const CallProfile& entry : CALLS)
        if (entry.call == call)
            return entry;
    return CALLS[0];
}

QString fault_name(Fault fault);

struct Row {
    Call call;
    Fault fault;
    // The WARNING and ERROR lines the failure leaves in the log, in order, as "LEVEL message";
    // "{url}" stands for the call's address, "{base}" for the stand-ins'. (INFO lines are free to
    // come between.)
    QStringList lines;
    Outcome outcome = Outcome::GoesOn;
    // The client opens the connection again by itself after the fault: met once, it costs no phrase.
    bool reconnects = false;

    QString name() const {
        return QString::fromLatin1(profile_of(call).name) + QStringLiteral(": ") + fault_name(fault);
    }
};

QList<Row> hostile_rows();

} // namespace vantri::test::hostile
