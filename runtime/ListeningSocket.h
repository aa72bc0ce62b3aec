// ListeningSocket: a TCP listener on a reactor that hands accepted connections to a factory.
#pragma once

#include <chrono>

#include "runtime/BaseSocket.h"
#include "runtime/InetAddr.h"

// Makes the socket object for each accepted connection.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // On the listener's reactor thread. Returns the object that takes `handle` (connected and
  // non-blocking) over, and usually adds itself to a reactor; or null to refuse the connection,
  // whose handle the listener then closes.
  virtual BaseSocket* create(int handle, const InetAddr& peer) = 0;
};

class ListeningSocket : public BaseSocket {
 public:
  // Every listener of the system uses this backlog.
  static constexpr int kBacklog = 10;

  // A new TCP socket for `address`; listen binds it. The factory is not owned.
  ListeningSocket(const InetAddr& address, SocketFactory* factory);
  // Closes the socket.
  ~ListeningSocket() override;

  // Binds (with SO_REUSEADDR, so a restart is not held up by old connections) and listens. 0, or
  // the negated Windows Sockets error; -10049 for an address that did not resolve.
  int listen(int backlog);

  // -1 until listening, so that a socket that is not listening is not polled.
  int getHandle() const override { return listening_ ? socket_ : -1; }
  // Accepts one connection per event. On an error the socket is re-created and listens again on
  // the same address and port. Out of descriptors, it pauses for a short time and tries again.
  void handleEvent(short revents) override;
  void onReactorShutdown() override {}
  int pauseLeftMs() const override;

  // The address listened on; once listening, its port is the bound one (port 0 asks for any).
  const InetAddr& getAddress() const { return address_; }

 private:
  void reopen();

  SocketFactory* factory_;
  int socket_;
  InetAddr address_;
  int backlog_ = kBacklog;
  bool listening_ = false;
  std::chrono::steady_clock::time_point resumeAt_{};  // reactor's thread only
};
