// ClientSocket: starting a non-blocking connect and starting over after a close.
#include "runtime/ClientSocket.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/SocketErrors.h"

ClientSocket::ClientSocket() : ConnectedSocket(newTcpSocket(), InetAddr("0.0.0.0", 0)) {}

int ClientSocket::getHandle() const { return connecting_ || connected_ ? getSocket() : -1; }

void ClientSocket::onConnected() {
  connecting_ = false;
  connected_ = true;
}

void ClientSocket::onClose(bool /*graceful*/) {
  connecting_ = false;
  connected_ = false;
  replaceSocket(newTcpSocket());
}

int ClientSocket::connect(const InetAddr& target) {
  if (connecting_ || connected_) return -1;
  // Linux would take the any-address for this host; Windows refuses it, and so do we.
  if (target.getAddress() == 0) return -platform::wsaErrorFromErrno(EADDRNOTAVAIL);
  connecting_ = true;
  sockaddr_in address = target.toSockaddr();
  if (::connect(getSocket(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;  // POLLOUT reports it as done
  }
  // An interrupted connect goes on in the background, like one under way.
  if (errno == EINTR) return 0;
  int result = platform::lastSocketError();
  if (result == -platform::kWouldBlock) return 0;
  connecting_ = false;
  return result;
}
