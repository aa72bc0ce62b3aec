// TechDirector: the operator console's commands to running events, and its list of them.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"

// Serves console requests on the web server's request threads. It holds no lock and no state
// but its wait, so requests run independently: a command blocks its own thread only, until the
// event has replied or the wait is over.
class TechDirector {
 public:
  static constexpr uint32_t kReplyWaitMs = 10000;

  // The process-wide director, made on the first call (concurrent first calls get the same one)
  // and kept until the process ends.
  static TechDirector* instance();

  // Tests shorten the wait for a reply.
  explicit TechDirector(uint32_t replyWaitMs = kReplyWaitMs) : replyWaitMs_(replyWaitMs) {}

  // Runs the command of a posted form (its first value, URL-decoded) on the block's event and
  // gives the event's reply; a "td-error" document when the command is not XML, the block does
  // not run or no reply came within the wait; the empty text when the form holds no command.
  HVNString handleCommand(int32_t blockId, const unsigned char* data, uint32_t length) const;
  // The "event-list" document of the running events.
  HVNString queryEvents() const;

 private:
  const uint32_t replyWaitMs_;
};
