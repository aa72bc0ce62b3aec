// Raw loopback peers for socket tests: blocking descriptors that connect, listen and exchange
// length-prefixed frames, each wait bounded so that no test can hang.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/InetAddr.h"

inline constexpr auto kPeerLimit = std::chrono::seconds(10);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback(uint16_t port) { return InetAddr("127.0.0.1", port).toSockaddr(); }

inline uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

inline void setIntOption(int fd, int level, int name, int value) {
  EXPECT_EQ(::setsockopt(fd, level, name, &value, sizeof value), 0);
}

// A blocking peer connected to 127.0.0.1:port. Without Nagle's delay each write leaves as one
// segment; a small receive buffer makes our side block soon.
inline Fd connectTo(uint16_t port, int receiveBuffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setIntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  if (receiveBuffer > 0) setIntOption(fd.get(), SOL_SOCKET, SO_RCVBUF, receiveBuffer);
  sockaddr_in address = loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// A loopback port on which nothing listens.
inline uint16_t closedPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return localPort(fd.get());
}

inline void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += n;
  }
}

// Up to n bytes, fewer when the peer closes or the limit passes.
inline std::string readBytes(int fd, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
  std::string bytes;
  while (bytes.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd polled{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// One frame's payload, or "(no frame)".
inline std::string readFrame(int fd) {
  std::string prefix = readBytes(fd, 4);
  if (prefix.size() != 4) return "(no frame)";
  uint32_t length;
  std::memcpy(&length, prefix.data(), 4);
  length = ntohl(length);
  std::string payload = readBytes(fd, length);
  return payload.size() == length ? payload : "(no frame)";
}

// True when the other end closes (or resets: it does when it closes with input unread).
inline bool peerClosed(int fd) {
  char byte;
  pollfd polled{fd, POLLIN, 0};
  if (::poll(&polled, 1, 10000) != 1) return false;
  ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// True when the peer closes within 10 s, whatever it sends before: a link that is shut down may
// still deliver what was queued on it.
inline bool peerClosesAfterItsData(int fd) {
  char bytes[4096];
  for (int reads = 0; reads < 1000; ++reads) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 10000) != 1) return false;
    ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
  return false;
}

inline std::string prefix(uint32_t length) {
  uint32_t net = htonl(length);
  return std::string(reinterpret_cast<const char*>(&net), 4);
}

inline std::string frame(const std::string& payload) { return prefix(payload.size()) + payload; }

// A blocking listener on 127.0.0.1 and a free port.
inline Fd listenOnLoopback() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// The next connection to the listener, or an invalid descriptor when none comes within the
// limit.
inline Fd acceptWithin(int listener, std::chrono::milliseconds limit = kPeerLimit) {
  pollfd polled{listener, POLLIN, 0};
  if (::poll(&polled, 1, static_cast<int>(limit.count())) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}
