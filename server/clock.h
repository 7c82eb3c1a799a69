// The clocks of the server: time-outs and rate windows run on the monotonic
// clock, which a stepped wall clock cannot move.
#pragma once

#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC. Any thread.
int64_t monotonic_ms();
