// ListeningSocket: binding, accepting and recovering from a failed listener.
#include "runtime/ListeningSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/SocketErrors.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceLevel = 2;

}  // namespace

ListeningSocket::ListeningSocket(const InetAddr& address, SocketFactory* factory)
    : factory_(factory), socket_(newTcpSocket()), address_(address) {}

ListeningSocket::~ListeningSocket() { closeHandle(socket_); }

int ListeningSocket::listen(int backlog) {
  backlog_ = backlog;
  // Binding a name that did not resolve would open every interface instead.
  if (!address_.resolved()) return -platform::wsaErrorFromErrno(EADDRNOTAVAIL);
  int on = 1;
  sockaddr_in address = address_.toSockaddr();
  if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_, backlog) != 0) {
    return platform::lastSocketError();
  }
  // Keep the port given for port 0, so that a re-created socket listens where this one did.
  socklen_t size = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    address_ = InetAddr(address);
  }
  listening_ = true;
  return 0;
}

void ListeningSocket::handleEvent(short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    reopen();
    return;
  }
  if ((revents & POLLIN) == 0) return;
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  int handle;
  do {
    handle =
        ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) {
    // A connection reset before it was taken creates nothing. Without a descriptor the
    // connection stays in the backlog and the socket stays ready: pause rather than spin.
    if (platform::isDescriptorShortage(errno)) {
      resumeAt_ = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(platform::kDescriptorShortageRetryMs);
    }
    return;
  }
  if (factory_->create(handle, InetAddr(peer)) == nullptr) ::close(handle);
}

int ListeningSocket::pauseLeftMs() const {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(resumeAt_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void ListeningSocket::reopen() {
  closeHandle(socket_);
  listening_ = false;
  socket_ = newTcpSocket();
  int result = listen(backlog_);
  if (result != 0) {
    // The reactor skips the socket from now on; the listener stays closed.
    traceLog("Unable to listen again on " + std::string(address_.toString().c_str()) + ":" +
                 std::to_string(address_.getPort()) + " : " + std::to_string(result),
             kTraceLevel);
  }
}
