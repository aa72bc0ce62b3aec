// Reading numbers from text the way atoi and atof do, without their overflow.
#pragma once

#include <cstdint>

// As atoi: leading blanks, an optional sign, then digits up to the first other character; no
// digits give 0. A value beyond the 32-bit range saturates at INT32_MIN or INT32_MAX instead of
// overflowing. A null text gives 0.
int32_t atoiSaturating(const char* text);

// Sums and products of counts from peers are made in 64 bits and saturate at the 32-bit limits
// instead of wrapping.
int32_t saturateToInt32(int64_t value);
