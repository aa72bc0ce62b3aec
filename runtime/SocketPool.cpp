// SocketPool: new accept sockets, closed sockets.
#include "runtime/SocketPool.h"

#include <new>

// Turns a failed allocation into a null return, and closes a returned socket before its owning
// pointer destroys it.
std::unique_ptr<platform::IoSocket> SocketPool::createSocket() {
  try {
    return std::make_unique<platform::IoSocket>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SocketPool::closeSocket(std::unique_ptr<platform::IoSocket> socket) {
  if (socket != nullptr) socket->close();
}
