#pragma once

#include "tools/standin/standin_state.h"

// Shorthands for scripted stand-in replies.
namespace vantri::test {

inline standin::ReplyScript script_status(int status) {
    standin::ReplyScript script;
    script.status = status;
    return script;
}

inline standin::ReplyScript script_delay(int delay_ms) {
    standin::ReplyScript script;
    script.delay_ms = delay_ms;
    return script;
}

inline standin::ReplyScript script_chunk_delay(int chunk_delay_ms) {
    standin::ReplyScript script;
    script.chunk_delay_ms = chunk_delay_ms;
    return script;
}

} // namespace vantri::test
