// TechDirectorCallback: the console's receiver of one command's reply.
#pragma once

#include <cstdint>

#include "platform/Events.h"
#include "runtime/HVNString.h"
#include "server/engine/EventLogic.h"

// Shared between the waiting request and the event that runs the command, so a reply that comes
// after the request stopped waiting is kept by a callback that still lives, and never sent.
class TechDirectorCallback : public XMLCallback {
 public:
  // Event's thread, at most once: keeps the text, then wakes the request.
  void handleXml(const HVNString& text) override;
  // Request thread: true when the reply came within limitMs.
  bool wait(uint32_t limitMs);
  // Only after a wait that returned true.
  const HVNString& getReply() const { return reply_; }

 private:
  platform::AutoResetEvent replyEvent_;
  HVNString reply_;  // written before replyEvent_ is set, read after the wait saw it
};
