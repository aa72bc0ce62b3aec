// ClientAccess: the communication thread's place in start-up and shut-down.
#pragma once

#include "runtime/InetAddr.h"

// The TCP and UDP client layer (completion port, communication thread, its listeners, the
// subscription service and the passive-server manager) starts and stops here, at the server's
// start-up and shut-down only.
class ClientAccess {
 public:
  ClientAccess() = delete;

  // Creates the completion port and, only when that succeeds, starts the communication thread
  // with a listener and a UDP interface on `communication`, then the subscription service and the
  // passive-server manager. False when client sockets are not running.
  static bool start(const InetAddr& communication, const InetAddr& redirect);
  // Stops the communication thread's reactor, then deletes the thread with its listeners and
  // sessions. Does nothing when start did not get the port.
  static void stop();
};
