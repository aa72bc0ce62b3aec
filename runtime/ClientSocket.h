// ClientSocket: a framed connection that this side opens, and can open again after a close.
#pragma once

#include "runtime/ConnectedSocket.h"

// idle -> connect (connecting) -> onConnected (connected) -> onClose (idle, on a fresh socket).
// The object stays alive and on its reactor through a close; while idle the reactor skips it.
// connect runs on the reactor's thread, or before the socket is on a reactor.
class ClientSocket : public ConnectedSocket {
 public:
  // Idle, on a new non-blocking socket; the peer stays "0.0.0.0" port 0.
  ClientSocket();
  ~ClientSocket() override = default;

  // -1 while idle, so that the fresh socket of a closed connection is not polled: an unconnected
  // TCP socket reports POLLHUP at once and would spin the reactor.
  int getHandle() const override;
  void onConnected() override;
  // Closes the socket and takes a fresh one; the object is not deleted and can connect again.
  void onClose(bool graceful) override;

  // Starts a non-blocking connect whose outcome comes as onConnected or onError. 0 when it is
  // under way (or done at once); -1 when already connecting or connected; -10049 for the address
  // 0 (any address, or a host name that did not resolve); else the negated error.
  virtual int connect(const InetAddr& target);

 protected:
  bool isConnecting() const override { return connecting_; }

 private:
  bool connected_ = false;
  bool connecting_ = false;
};
