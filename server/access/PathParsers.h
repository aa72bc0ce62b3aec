// The request path parsers: show id, playtime id and the name segment of an extension path.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"

// The first directory of "/<digits>/..." as a number; 0 when it is missing, empty or not all
// digits. Accumulates in 32 bits and wraps, as the id fields do.
int32_t parseShowId(const HVNString& path);
// The second directory, read as parseShowId reads the first; 0 without a second "/".
int32_t parsePlaytimeId(const HVNString& path);
// After one leading "/" and n segments (each up to its "/"), the rest without its four-character
// suffix; empty when a "/" is missing or the rest is shorter than the suffix.
NoCaseHVNString getPathSegment(const HVNString& path, int n);
