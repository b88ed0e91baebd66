#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant the fuzz target holds the code to: when it does not hold, the input is a finding, and
// libFuzzer keeps it.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__);          \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
