// What the load benchmarks share: the control channel to the load process, loopback client
// sockets spread over several source addresses, bounded waiting, and the plain epoll server that
// is their baseline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr int kSourceAddresses = 8;  // 127.0.0.1 .. 127.0.0.8
constexpr int kBacklog = 4096;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records travel whole over the socket pair between the two processes.
template <class T>
bool writeRecord(int fd, const T& record) {
  return ::write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record);
}

template <class T>
bool readRecord(int fd, T& record) {
  size_t got = 0;
  while (got < sizeof record) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A client socket from the index-th source address to 127.0.0.1:port.
inline int openClient(uint16_t port, int index, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int on = 1;
  // The port is chosen at connect, per destination, so the sources share the port range.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index % kSourceAddresses));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each process needs a descriptor per connection and some to spare.
inline void raiseDescriptorLimit(int connections) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(connections) + 1000) {
    std::fprintf(stderr, "note: only %lu descriptors; the largest loads may fall short\n",
                 static_cast<unsigned long>(limit.rlim_cur));
  }
}

// What the baseline does with an accepted connection.
enum class Mode { kChurn, kEcho, kFanout };

// The baseline: one thread, one epoll set, plain accept, recv and send.
class EpollServer {
 public:
  explicit EpollServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, kBacklog);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~EpollServer() {
    quit_ = true;
    thread_.join();
    for (int fd : kept_) ::close(fd);
    ::close(epollFd_);
    ::close(listener_);
  }
  EpollServer(const EpollServer&) = delete;
  EpollServer& operator=(const EpollServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The fan-out: a plain send loop over the kept connections.
  int64_t sendToAll(const char* message, size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    int64_t sent = 0;
    for (int fd : kept_) {
      if (::send(fd, message, length, MSG_NOSIGNAL | MSG_DONTWAIT) ==
          static_cast<ssize_t>(length)) {
        ++sent;
      }
    }
    return sent;
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  }

  void run() {
    epoll_event events[512];
    char buffer[65536];
    while (!quit_) {
      int ready = ::epoll_wait(epollFd_, events, 512, 50);
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
          continue;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (n == 0 || errno != EAGAIN) {
          ::close(fd);
        }
      }
    }
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      switch (mode_) {
        case Mode::kChurn:
          ::close(fd);
          break;
        case Mode::kEcho:
          watch(fd);
          break;
        case Mode::kFanout: {
          std::lock_guard<std::mutex> guard(mutex_);
          kept_.push_back(fd);
          break;
        }
      }
    }
  }

  Mode mode_;
  int listener_;
  int epollFd_;
  uint16_t port_;
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> kept_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace bench
