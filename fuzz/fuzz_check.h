#pragma once

// What a fuzz target uses to say that an input broke a rule: the message and the input's size on
// standard error, then abort(), which libFuzzer (or the replay program) takes as a finding.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, message)                                                                       \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", message, #condition, __FILE__,     \
                         __LINE__);                                                                          \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
