// SocketPool: makes the sockets that accepts fill, and closes the sockets endpoints give back.
#pragma once

#include <memory>

#include "platform/IoSocket.h"

// Every accept gets a new socket; a closed socket is never kept for reuse. Stateless, so safe
// from any thread.
class SocketPool {
 public:
  SocketPool() = default;
  virtual ~SocketPool() = default;

  // A socket for an accept to fill in (the accept makes the descriptor); null when no memory.
  std::unique_ptr<platform::IoSocket> createSocket();
  void closeSocket(std::unique_ptr<platform::IoSocket> socket);
};
