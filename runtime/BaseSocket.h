// BaseSocket: what a reactor needs of a socket it watches, and the process-wide socket count.
#pragma once

#include <poll.h>

// All hooks run on the watching reactor's thread.
class BaseSocket {
 public:
  // The first socket of the process has SIGPIPE ignored process-wide, so a write to a closed
  // connection fails with EPIPE instead of ending the process. Safe from any thread.
  BaseSocket();
  BaseSocket(const BaseSocket&) = delete;
  BaseSocket& operator=(const BaseSocket&) = delete;
  virtual ~BaseSocket();

  // The descriptor to watch; -1 for none (then the socket is skipped).
  virtual int getHandle() const = 0;
  // The poll events wanted now. POLLIN by default; ask for POLLOUT only while output waits
  // (a connect pending, queued frames, TLS wanting to write), or the reactor would spin.
  virtual short getPollEvents() const { return POLLIN; }
  // The events that poll reported (POLLIN, POLLOUT, POLLRDHUP, POLLERR, POLLHUP). May delete the
  // socket after removing it from its reactor; nothing touches it afterwards.
  virtual void handleEvent(short revents) = 0;
  // Called once when the reactor's loop has ended; the socket is still in its list.
  virtual void onReactorShutdown() = 0;
  // Milliseconds before the socket wants to be polled again; 0 (the default) to be polled now.
  // Meanwhile the reactor leaves it out of its passes and wakes when the time is up.
  virtual int pauseLeftMs() const { return 0; }
  // True while input waits in the socket's own buffer (decrypted TLS bytes), where poll cannot
  // see it: the next pass then calls handleEvent with POLLIN without waiting.
  virtual bool hasBufferedInput() const { return false; }

  // How many socket objects exist in the process now; safe from any thread.
  static int liveCount();

 protected:
  // A new non-blocking, close-on-exec TCP socket; -1 when none can be made.
  static int newTcpSocket();
  // Closes `handle` unless it is already -1, and sets it to -1.
  static void closeHandle(int& handle);
};
