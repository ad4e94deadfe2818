#pragma once

// Whether the speech recognition client can be used, settled once at start-up before anything
// else; the recognition worker and dictation control only read it.
namespace vantri::speech_in {

void settle_speech_sdk(bool available);
// The settled answer; asks the platform once if start-up has not settled it.
bool speech_sdk_available();

} // namespace vantri::speech_in
