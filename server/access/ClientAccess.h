// ClientAccess: the communication thread's place in start-up and shut-down.
#pragma once

#include "runtime/InetAddr.h"

// The TCP and UDP client layer (completion port, communication thread, its listeners, the
// subscription service and the passive-server manager) starts and stops here, at the server's
// start-up and shut-down only.
class ClientAccess {
 public:
  ClientAccess() = delete;

  // Makes the communication thread and its completion port and, only when the port exists,
  // starts the thread with a TCP listener and a UDP interface on `communication`, the UDP
  // session replies carrying `redirect`; an address that did not resolve opens neither (it is
  // traced). Then, with the port, the subscription service and the passive-server manager
  // (which need the coordination client). False unless both listeners of the thread are open.
  static bool start(const InetAddr& communication, const InetAddr& redirect);
  // Ends the subscription service and the passive-server manager, stops the communication
  // thread's reactor, then deletes the thread with its listeners and sessions. Does nothing when
  // start never ran.
  static void stop();

 private:
  static bool openInterface(class CommThread& comm, const InetAddr& communication,
                            const InetAddr& redirect);
};
