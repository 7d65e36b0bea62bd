// The run-time library's one random-number generator, shared by the scripts
// and the drivers. It starts from a fixed seed; the program seeds it once at
// start (Randomize).
#pragma once

#include <cstdint>

// A number in [0, 1).
double Random();
// An integer in 0 .. Range - 1; 0 when Range is 0 or less.
int32_t Random(int32_t Range);
// Seeds the generator from the system's entropy source.
void Randomize();
