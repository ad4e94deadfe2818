#pragma once

#include <QString>

#include <optional>

namespace vantri::speech_out {

// One sentence to speak. A request whose four fields are all absent is the stop marker: it ends
// only the worker that was told to stop. An empty text is no marker.
struct SpeechRequest {
    std::optional<QString> text;
    std::optional<QString> voice; // Edge short name, or an ElevenLabs voice_id (may be empty)
    std::optional<QString> rate;  // signed percentage, "+0%"; not used by ElevenLabs
    std::optional<QString> svc;   // "Azure" selects Edge; every other value ElevenLabs

    static SpeechRequest stop_marker() { return {}; }
    bool is_stop_marker() const { return !text.has_value(); }
};

} // namespace vantri::speech_out
