// TCP viewers of the tests: the communication thread's listener on 127.0.0.1, and one viewer's
// connection to it that sends XML chunks and reads the NUL-ended texts the server sends, every
// wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/access/ClientAccess.h"
#include "server/access/CommThread.h"

// Starts the communication thread with a TCP listener on 127.0.0.1: the listener's port, or 0
// when it could not start. ClientAccess::stop ends it, after the events.
inline uint16_t startViewerListener() {
  CommThread* comm = CommThread::instance();
  if (!comm->create() || comm->start() != 0 || !comm->addInterface("127.0.0.1", "127.0.0.1", 0)) {
    return 0;
  }
  return comm->getListeningPort();
}

// One viewer's connection; every wait is bounded.
class TcpViewer {
 public:
  explicit TcpViewer(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpViewer() { ::close(fd_); }
  TcpViewer(const TcpViewer&) = delete;
  TcpViewer& operator=(const TcpViewer&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of the orderly end.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  // The next text up to its NUL; nothing when the limit passes or the connection ends first.
  std::optional<std::string> nextText(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nul = pending_.find('\0');
      if (nul != std::string::npos) {
        std::string text = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        return text;
      }
      if (readSome(deadline) <= 0) return std::nullopt;
    }
  }
  // True when nothing arrives and the connection stays open for the whole time.
  bool staysQuiet(std::chrono::milliseconds time = std::chrono::milliseconds(200)) {
    return readSome(std::chrono::steady_clock::now() + time) == -1 && pending_.empty();
  }
  // True when the server closes the connection without having sent a byte.
  bool closedWithoutBytes() {
    return readSome(std::chrono::steady_clock::now() + std::chrono::seconds(10)) == 0 &&
           pending_.empty();
  }

 private:
  // Bytes read (kept in pending_), 0 at the end of the stream, -1 when the deadline passed.
  int readSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;  // an error ends the stream as well
      pending_.append(buffer, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string loginDocument(int32_t blockId, const char* name = "ann") {
  return std::string("<message type='101'><props username='") + name + "' block='" +
         std::to_string(blockId) + "'/></message>";
}
