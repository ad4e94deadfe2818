#include "speech_in/speech_sdk.h"

#include "platform/speech/speech_recognizer.h"

#include <atomic>

namespace vantri::speech_in {
namespace {

enum : int { UNSETTLED = -1, UNAVAILABLE = 0, AVAILABLE = 1 };
std::atomic<int> settled{UNSETTLED};

} // namespace

void settle_speech_sdk(bool available) {
    settled = available ? AVAILABLE : UNAVAILABLE;
}

bool speech_sdk_available() {
    if (settled == UNSETTLED)
        settle_speech_sdk(speech::recognition_client_available());
    return settled == AVAILABLE;
}

} // namespace vantri::speech_in
