// What the load benchmarks share: the control channel to the load process, loopback client
// sockets spread over several source addresses, bounded waiting, and the plain epoll server that
// is their baseline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr int kSourceAddresses = 8;  // 127.0.0.1 .. 127.0.0.8
constexpr int kBacklog = 4096;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time this process has used, user and system.
inline double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Records travel whole over the socket pair between the processes.
inline bool writeBytes(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

inline bool readBytes(int fd, void* data, size_t length) {
  char* bytes = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = ::read(fd, bytes, length);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

template <class T>
bool writeRecord(int fd, const T& record) {
  return writeBytes(fd, &record, sizeof record);
}

template <class T>
bool readRecord(int fd, T& record) {
  return readBytes(fd, &record, sizeof record);
}

// An array travels as its count, then its values; a read appends them to `values`, so that the
// parts from several processes gather in one.
template <class T>
bool writeArray(int fd, const std::vector<T>& values) {
  const int64_t count = static_cast<int64_t>(values.size());
  return writeRecord(fd, count) && writeBytes(fd, values.data(), values.size() * sizeof(T));
}

template <class T>
bool readArray(int fd, std::vector<T>& values) {
  int64_t count = 0;
  if (!readRecord(fd, count)) return false;
  const size_t first = values.size();
  values.resize(first + static_cast<size_t>(count));
  return readBytes(fd, values.data() + first, static_cast<size_t>(count) * sizeof(T));
}

// A client socket from the index-th source address to 127.0.0.1:port; with a receive buffer of
// that size when one is given, set before connecting so the window is small from the start.
inline int openClient(uint16_t port, int index, bool nonBlocking, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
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

// Makes a connected client non-blocking and watches it for reading under its index.
inline void watchForReading(int epollFd, int fd, uint32_t index) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = index;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

// Reads the watched clients as their bytes arrive until `waiting` of them are done or the limit
// passes. onData(index, bytes, length) returns whether that client is done now; a client that
// ends or fails is unwatched and reported with length 0.
template <class OnData>
void readUntilDone(int epollFd, const std::vector<int>& fds, int64_t waiting,
                   std::chrono::seconds limit, OnData onData) {
  auto start = Clock::now();
  epoll_event events[1024];
  char buffer[4096];
  while (waiting > 0 && Clock::now() - start < limit) {
    int ready = ::epoll_wait(epollFd, events, 1024, 1000);
    for (int i = 0; i < ready; ++i) {
      uint32_t index = events[i].data.u32;
      ssize_t n = ::recv(fds[index], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fds[index], nullptr);
        n = 0;
      }
      if (onData(index, buffer, static_cast<size_t>(n))) --waiting;
    }
  }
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

// The load runs in a child process, so that its client ends do not share the server's
// descriptor limit. Made before any thread exists (fork copies only the calling thread); the
// destructor waits for the child, which must have been told to quit.
class LoadChild {
 public:
  explicit LoadChild(void (*loadMain)(int channel)) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ < 0) std::exit(1);
    if (pid_ == 0) {
      ::close(ends[0]);
      loadMain(ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    channel_ = ends[0];
  }
  ~LoadChild() {
    ::close(channel_);
    ::waitpid(pid_, nullptr, 0);
  }
  LoadChild(const LoadChild&) = delete;
  LoadChild& operator=(const LoadChild&) = delete;

  int channel() const { return channel_; }

 private:
  pid_t pid_;
  int channel_;
};

// A private directory for the server side's trace and crash files, removed with them.
class BenchDirectory {
 public:
  BenchDirectory() {
    char pattern[] = "/tmp/vessik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::exit(1);
    path_ = pattern;
  }
  ~BenchDirectory() {
    for (const char* name : {"/vessik.log", "/VessikCrashes.txt"}) {
      std::remove((path_ + name).c_str());
    }
    ::rmdir(path_.c_str());
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Threads that share out one send loop: each sends to its slice of the connections, as a
// multi-threaded fan-out would. run returns once every thread has done its slice.
class FanoutPool {
 public:
  explicit FanoutPool(int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i, threads] { serve(i, threads); });
  }
  ~FanoutPool() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FanoutPool(const FanoutPool&) = delete;
  FanoutPool& operator=(const FanoutPool&) = delete;

  void run(const std::vector<int>& fds, const char* message, size_t length) {
    std::unique_lock<std::mutex> guard(mutex_);
    fds_ = &fds;
    message_ = message;
    length_ = length;
    left_ = static_cast<int>(threads_.size());
    ++round_;
    wake_.notify_all();
    done_.wait(guard, [this] { return left_ == 0; });
  }

 private:
  void serve(int index, int threads) {
    uint64_t seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait(guard, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      const std::vector<int>& fds = *fds_;
      guard.unlock();
      for (size_t i = static_cast<size_t>(index); i < fds.size();
           i += static_cast<size_t>(threads)) {
        ::send(fds[i], message_, length_, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      guard.lock();
      if (--left_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::vector<int>* fds_ = nullptr;
  const char* message_ = nullptr;
  size_t length_ = 0;
  int left_ = 0;
  uint64_t round_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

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
  // The fan-out shared among the pool's threads.
  void sendToAll(const char* message, size_t length, FanoutPool& pool) {
    std::lock_guard<std::mutex> guard(mutex_);
    pool.run(kept_, message, length);
  }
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
