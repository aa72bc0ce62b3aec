// BaseSocket: what a reactor needs of a socket it watches.
#pragma once

#include <poll.h>

// All hooks run on the watching reactor's thread.
class BaseSocket {
 public:
  virtual ~BaseSocket() = default;
  // The descriptor to watch; -1 for none (then the socket is skipped).
  virtual int getHandle() const = 0;
  // The poll events wanted now. POLLIN by default; ask for POLLOUT only while output waits
  // (a connect pending, queued frames, TLS wanting to write), or the reactor would spin.
  virtual short getPollEvents() const { return POLLIN; }
  // The events that poll reported (POLLIN, POLLOUT, POLLERR, POLLHUP). May delete the socket
  // after removing it from its reactor; nothing touches it afterwards.
  virtual void handleEvent(short revents) = 0;
  // Called once when the reactor's loop has ended; the socket is still in its list.
  virtual void onReactorShutdown() = 0;
};
