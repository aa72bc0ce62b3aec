// SessionIds: the ids of the live client sessions.
#pragma once

#include <cstdint>

// Ids are drawn at random, so that nobody can guess a session's id and redirect or impersonate
// it. An id is never 0 (no session) or 0xDEADBEEF (the UDP header's unset id), and never that of
// another live session. Safe from any thread.
class SessionIds {
 public:
  SessionIds() = delete;

  static constexpr int32_t kUnset = static_cast<int32_t>(0xDEADBEEFu);

  // Any id but the two above: TCP and UDP sessions.
  static int32_t allocate();
  // From 1 to INT32_MAX: HTTP sessions, whose id a page shows and a form sends back as a
  // decimal number, where a negative one reads as a fault.
  static int32_t allocatePositive();
  // The id may be drawn again.
  static void release(int32_t id);
};
