// Test helpers: TCP connections over 127.0.0.1, and reading from them with a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace loopback {

inline sockaddr_in address(uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  result.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return result;
}

inline uint16_t localPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A listening socket on 127.0.0.1 and a free port; non-blocking when asked.
inline int listenOn(uint16_t* port, bool nonBlocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in any = address(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  ::listen(fd, 128);
  *port = localPort(fd);
  return fd;
}

// A blocking client connected to 127.0.0.1:port; -1 on failure.
inline int connectTo(uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so the window is small from the start.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in to = address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Both ends of one connection: the server end non-blocking, the client end blocking.
struct Pair {
  int server = -1;
  int client = -1;
};

inline Pair connectedPair(int clientReceiveBuffer = 0) {
  uint16_t port = 0;
  int listener = listenOn(&port);
  Pair pair;
  pair.client = connectTo(port, clientReceiveBuffer);
  pair.server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  return pair;
}

inline void setSendBuffer(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Waits up to limitMs for fd to become readable; true when it did.
inline bool readable(int fd, int limitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, limitMs) > 0;
}

// Reads until the peer closes, at most `limit` in all; stops early on a reset or when nothing
// arrives for 10 s. `closed` tells whether the end of stream was seen.
inline std::string readToEnd(int fd, bool* closed = nullptr,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string data;
  if (closed != nullptr) *closed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 10000)) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      if (closed != nullptr) *closed = true;
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return data;
}

// Reads exactly `size` bytes within the limit; fewer when the time ran out or the peer closed.
inline std::string readBytes(int fd, size_t size, int limitMs = 10000) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buffer[65536];
  while (data.size() < size && std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 100)) continue;
    size_t want = std::min(sizeof buffer, size - data.size());
    ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

inline void writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// A close that resets the connection instead of ending it.
inline void resetAndClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Bytes that tell their own position, so reordering or loss shows.
inline std::string pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

}  // namespace loopback
