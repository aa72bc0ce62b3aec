// TickClock: the millisecond tick count that times the UDP resends and purges, and the rule for
// the time elapsed between two counts.
#pragma once

#include <cstdint>

// Where the UDP interface and its sessions read the tick count: platform::tickCount in the
// server, a clock of their own in tests, so that resend timing is tested without waiting.
using TickSource = uint32_t (*)();

// The time from the count then to the count now. The count wraps at 2^32; once it has wrapped
// (now < then) the time is now - then - 1, modulo 2^32, as the clients' and the original
// server's timers count it.
inline uint32_t elapsedTicks(uint32_t then, uint32_t now) {
  return now >= then ? now - then : now - then - 1;
}
