#pragma once

// The conversions of the calibration are SSE code that calls libm's AVX
// routines (pow, exp). While an earlier routine of the thread has left the
// upper halves of the AVX registers in use, every switch between the two
// costs a heavy penalty: a loop of conversions then takes five times as
// long. Clearing them once makes every switch free again, as the AVX
// routines clean up after themselves.

namespace VectorState {

// Call once at the start of a long loop of conversions on a thread.
void prepare();

} // namespace VectorState
