// Monitor: a management console as the management interface sees it, the receiver of broadcasts.
#pragma once

#include <cstdint>

// The connected console (TLS link, framing, its handshake) implements this; Management keeps the
// consoles that completed their handshake and hands each broadcast document to every one of them.
class Monitor {
 public:
  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  virtual ~Monitor() = default;

  // Management thread (once it has closed, the thread of a cancelled tree task), once per
  // broadcast document, in broadcast order. text is the whole document, NUL-terminated, length
  // counting the characters without the NUL; valid for the call only. Called while the consoles
  // list is walked: it must not throw, nor add or remove a console; a console whose send fails
  // ends itself later, outside the broadcast.
  virtual void sendText(const char* text, uint32_t length) = 0;
};
