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

  static int32_t allocate();
  // The id may be drawn again.
  static void release(int32_t id);
};
