// Thread identity, sleeping and the tick count: the small part of the Win32 thread API the server
// uses.
#pragma once

#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (what GetCurrentThreadId gave): decimal in trace lines,
// unique among live threads. Cached per thread, so it costs no system call after the first.
uint32_t currentThreadId();

void sleepMilliseconds(uint32_t ms);

// Milliseconds of a steady clock, wrapping at 2^32 (what GetTickCount gave): differences of two
// counts, taken modulo 2^32, are elapsed times.
uint32_t tickCount();

}  // namespace platform
