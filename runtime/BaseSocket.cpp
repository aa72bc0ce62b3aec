// BaseSocket: the process-wide count of socket objects and the one-time SIGPIPE set-up.
#include "runtime/BaseSocket.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> liveSockets{0};
std::once_flag sigpipeIgnored;

}  // namespace

BaseSocket::BaseSocket() {
  // Never restored when the count falls back to 0: another socket may be writing at that moment,
  // and sends use MSG_NOSIGNAL anyway; this covers writes that cannot pass the flag.
  std::call_once(sigpipeIgnored, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
  liveSockets.fetch_add(1, std::memory_order_relaxed);
}

BaseSocket::~BaseSocket() { liveSockets.fetch_sub(1, std::memory_order_relaxed); }

int BaseSocket::liveCount() { return liveSockets.load(std::memory_order_relaxed); }

int BaseSocket::newTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void BaseSocket::closeHandle(int& handle) {
  // Not retried on EINTR: Linux has released the descriptor by then, and its number may already
  // belong to another thread's new socket.
  if (handle >= 0) ::close(handle);
  handle = -1;
}
