// Completion-port engine against a plain epoll server, each measured in the same run with the
// same load: accepted connections per second, echo round trips over 1,000 connections with
// 64-byte messages, and one 100-byte message to each of 10,000 connections (fan-out).
//
// The load runs in a child process forked before any thread exists, so that the 10,000 client
// ends do not share the server's descriptor limit. Clients spread over several 127.0.0.x source
// addresses so that ports never run short. Loopback only; every loop is bounded in count and
// time.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/BenchSupport.h"
#include "runtime/IoMgr.h"
#include "runtime/ListeningEndpoint.h"
#include "runtime/ServerStreamEndpoint.h"
#include "runtime/SocketPool.h"
#include "runtime/Trace.h"

namespace {

using namespace bench;

constexpr int kChurnConnections = 20000;
constexpr int kChurnWindow = 256;
constexpr int kEchoConnections = 1000;
constexpr int kEchoThreads = 4;
constexpr int kEchoMessage = 64;
constexpr int kEchoMilliseconds = 2000;
constexpr int kFanoutConnections = 10000;
constexpr int kFanoutMessage = 100;
constexpr int kFanoutRounds = 20;
constexpr int kRepeats = 3;
constexpr auto kLoadLimit = std::chrono::seconds(60);  // no single load runs longer

// ---------------------------------------------------------------------------------------------
// Control channel between the server process and the load process.

enum class Load : int { kChurn, kEcho, kFanoutOpen, kFanoutRound, kFanoutClose, kQuit };

struct Command {
  Load load;
  uint16_t port;
};

struct Result {
  double seconds;
  int64_t operations;
  int64_t failures;
};

// ---------------------------------------------------------------------------------------------
// The load process.

// Connects kChurnConnections, kChurnWindow at a time; each waits for the server to hang up, then
// closes. Operations: connections the server accepted and ended.
Result runChurn(uint16_t port) {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  Result result{0, 0, 0};
  int started = 0, inFlight = 0;
  auto start = Clock::now();
  epoll_event events[512];
  while ((started < kChurnConnections || inFlight > 0) && Clock::now() - start < kLoadLimit) {
    while (inFlight < kChurnWindow && started < kChurnConnections) {
      int fd = openClient(port, started++, true);
      if (fd < 0) {
        ++result.failures;
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
      ++inFlight;
    }
    int ready = ::epoll_wait(epollFd, events, 512, 1000);
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      char byte;
      ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n == 0) {
        ++result.operations;
      } else {
        ++result.failures;
      }
      ::close(fd);
      --inFlight;
    }
  }
  result.seconds = secondsSince(start);
  ::close(epollFd);
  return result;
}

// One of kEchoThreads: its share of the connections, each with one message in flight.
void echoClient(uint16_t port, int first, int count, Clock::time_point end,
                std::atomic<int64_t>* roundTrips, std::atomic<int64_t>* failures) {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<int> received(static_cast<size_t>(first + count), 0);
  char message[kEchoMessage];
  std::memset(message, 'e', sizeof message);
  for (int i = first; i < first + count; ++i) {
    int fd = openClient(port, i, false);
    if (fd < 0) {
      ++*failures;
      continue;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(fd) << 32 | static_cast<uint32_t>(i);
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    ::send(fd, message, sizeof message, MSG_NOSIGNAL);
  }
  int64_t local = 0;
  int outstanding = static_cast<int>(fds.size());
  epoll_event events[256];
  char buffer[4096];
  // After the end no new message is sent; the ones in flight are still counted.
  while (outstanding > 0 && Clock::now() < end + std::chrono::seconds(5)) {
    int ready = ::epoll_wait(epollFd, events, 256, 100);
    bool sending = Clock::now() < end;
    for (int i = 0; i < ready; ++i) {
      int fd = static_cast<int>(events[i].data.u64 >> 32);
      int index = static_cast<int>(events[i].data.u64 & 0xFFFFFFFF);
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        ++*failures;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        --outstanding;
        continue;
      }
      received[static_cast<size_t>(index)] += static_cast<int>(n);
      while (received[static_cast<size_t>(index)] >= kEchoMessage) {
        received[static_cast<size_t>(index)] -= kEchoMessage;
        ++local;
        if (sending) {
          ::send(fd, message, sizeof message, MSG_NOSIGNAL);
        } else {
          --outstanding;
        }
      }
    }
  }
  *roundTrips += local;
  for (int fd : fds) ::close(fd);
  ::close(epollFd);
}

Result runEcho(uint16_t port) {
  std::atomic<int64_t> roundTrips{0}, failures{0};
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(kEchoMilliseconds);
  std::vector<std::thread> threads;
  int share = kEchoConnections / kEchoThreads;
  for (int t = 0; t < kEchoThreads; ++t) {
    threads.emplace_back(echoClient, port, t * share, share, end, &roundTrips, &failures);
  }
  for (std::thread& thread : threads) thread.join();
  // Round trips finished after the end are few and counted over the time they took.
  return Result{secondsSince(start), roundTrips.load(), failures.load()};
}

// The receiving ends of the fan-out: opened once, then read round by round.
class FanoutClients {
 public:
  Result open(uint16_t port) {
    close();
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    Result result{0, 0, 0};
    auto start = Clock::now();
    for (int i = 0; i < kFanoutConnections; ++i) {
      int fd = openClient(port, i, false);
      if (fd < 0) {
        ++result.failures;
        continue;
      }
      watchForReading(epollFd_, fd, static_cast<uint32_t>(fds_.size()));
      fds_.push_back(fd);
    }
    result.operations = static_cast<int64_t>(fds_.size());
    result.seconds = secondsSince(start);
    return result;
  }

  // Until every connection has received one message.
  Result round() {
    std::vector<int> received(fds_.size(), 0);
    Result result{0, 0, 0};
    auto start = Clock::now();
    readUntilDone(epollFd_, fds_, static_cast<int64_t>(fds_.size()), kLoadLimit,
                  [&](uint32_t index, const char*, size_t length) {
                    if (length == 0) {
                      ++result.failures;
                      return true;
                    }
                    bool shortBefore = received[index] < kFanoutMessage;
                    received[index] += static_cast<int>(length);
                    if (!shortBefore || received[index] < kFanoutMessage) return false;
                    ++result.operations;
                    return true;
                  });
    result.seconds = secondsSince(start);
    return result;
  }

  void close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (epollFd_ >= 0) ::close(epollFd_);
    epollFd_ = -1;
  }

 private:
  int epollFd_ = -1;
  std::vector<int> fds_;
};

void loadMain(int channel) {
  FanoutClients fanout;
  Command command;
  while (readRecord(channel, command)) {
    Result result{0, 0, 0};
    switch (command.load) {
      case Load::kChurn:
        result = runChurn(command.port);
        break;
      case Load::kEcho:
        result = runEcho(command.port);
        break;
      case Load::kFanoutOpen:
        result = fanout.open(command.port);
        break;
      case Load::kFanoutRound:
        result = fanout.round();
        break;
      case Load::kFanoutClose:
        fanout.close();
        break;
      case Load::kQuit:
        return;
    }
    if (!writeRecord(channel, result)) return;
  }
}

// ---------------------------------------------------------------------------------------------
// The servers. Both accept the same way for every benchmark; what they do with a connection
// depends on the benchmark.

// A session of the completion-port server: deletes itself once its receive has ended and every
// send and shutdown it started has completed.
class BenchSession : public ServerStreamEndpoint {
 public:
  using ServerStreamEndpoint::onSendComplete;

  BenchSession(std::unique_ptr<platform::IoSocket> socket, Mode mode,
               std::atomic<int64_t>* sendsDone)
      : ServerStreamEndpoint(std::move(socket)), mode_(mode), sendsDone_(sendsDone) {}

  void hold() { ++outstanding_; }
  void letGo() {
    if (--outstanding_ == 0) delete this;
  }
  int sendHeld(const char* data, uint32_t length, void* cookie) {
    hold();
    int result = send(data, length, cookie);
    if (result != 0) letGo();
    return result;
  }
  void hangUp() {
    hold();
    if (shutdown() != 0) letGo();
  }

  Task* onData(const char* buffer, uint32_t length, void*) override {
    if (mode_ != Mode::kEcho) return nullptr;
    // The read buffer is reused: the echo owns a copy until its send completes.
    char* copy = new char[length];
    std::memcpy(copy, buffer, length);
    if (sendHeld(copy, length, copy) != 0) delete[] copy;
    return nullptr;
  }
  Task* onSendComplete(const void*, uint32_t, void* cookie, void*) override {
    delete[] static_cast<char*>(cookie);
    if (sendsDone_ != nullptr) ++*sendsDone_;
    return settle();
  }
  Task* onShutdownComplete(void*) override { return settle(); }
  Task* handleRecvCompletion(void*) override { return settle(); }

 private:
  class DeleteTask : public Task {
   public:
    explicit DeleteTask(BenchSession* session) : session_(session) {}
    void execute() override {
      delete session_;
      delete this;
    }
    void cancel() override { execute(); }

   private:
    BenchSession* session_;
  };

  Task* settle() { return --outstanding_ == 0 ? new DeleteTask(this) : nullptr; }

  Mode mode_;
  std::atomic<int64_t>* sendsDone_;
  std::atomic<int> outstanding_{1};  // the receive
};

// The completion-port server with the communication thread's pool settings.
class VessikServer : public EndpointFactory {
 public:
  explicit VessikServer(Mode mode) : mode_(mode), ioMgr_(10, 2) {
    ioMgr_.create();
    ioMgr_.start();
    listener_ = std::make_unique<ListeningEndpoint>(this, &ioMgr_, &pool_, 100);
    listener_->bindAndListen("127.0.0.1", 0, kBacklog);
    ioMgr_.addEndpoint(listener_.get());
  }
  ~VessikServer() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (BenchSession* session : kept_) session->letGo();
    }
    listener_.reset();
    ioMgr_.stop(IoMgr::kInfinite);
  }

  uint16_t port() const { return listener_->getLocalPort(); }
  int accepted() const { return accepted_.load(); }
  int64_t sendsDone() const { return sendsDone_.load(); }

  IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t,
                             uint16_t) override {
    BenchSession* session = new BenchSession(std::move(socket), mode_, &sendsDone_);
    session->hold();
    ioMgr_.addEndpoint(session);
    ++accepted_;
    if (mode_ == Mode::kChurn) session->hangUp();
    if (mode_ == Mode::kFanout) {
      std::lock_guard<std::mutex> guard(mutex_);
      kept_.push_back(session);
      return session;
    }
    session->letGo();
    return session;
  }

  int64_t sendToAll(const char* message, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    int64_t sent = 0;
    for (BenchSession* session : kept_) {
      if (session->sendHeld(message, length, nullptr) == 0) ++sent;
    }
    return sent;
  }

 private:
  Mode mode_;
  SocketPool pool_;
  IoMgr ioMgr_;
  std::unique_ptr<ListeningEndpoint> listener_;
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> sendsDone_{0};
  std::mutex mutex_;
  std::vector<BenchSession*> kept_;  // guarded by mutex_; held until the server ends
};

// ---------------------------------------------------------------------------------------------
// The measurements, run in the server process.

class LoadProcess {
 public:
  explicit LoadProcess(int channel) : channel_(channel) {}
  Result run(Load load, uint16_t port) {
    Result result{0, 0, 1};
    if (!writeRecord(channel_, Command{load, port}) || !readRecord(channel_, result)) {
      std::fprintf(stderr, "the load process is gone\n");
      std::exit(1);
    }
    return result;
  }
  void start(Load load, uint16_t port) { writeRecord(channel_, Command{load, port}); }
  Result finish() {
    Result result{0, 0, 1};
    readRecord(channel_, result);
    return result;
  }

 private:
  int channel_;
};

struct Figure {
  double perSecond;
  int64_t failures;
};

template <class Server>
Figure measureChurn(LoadProcess& load) {
  Server server(Mode::kChurn);
  Result result = load.run(Load::kChurn, server.port());
  return Figure{static_cast<double>(result.operations) / result.seconds, result.failures};
}

template <class Server>
Figure measureEcho(LoadProcess& load) {
  Server server(Mode::kEcho);
  Result result = load.run(Load::kEcho, server.port());
  return Figure{static_cast<double>(result.operations) / result.seconds, result.failures};
}

// Time from the start of a round until every client has its message and, for the completion-port
// server, every send's completion has been handled.
template <class Server>
Figure measureFanout(LoadProcess& load) {
  Server server(Mode::kFanout);
  Result opened = load.run(Load::kFanoutOpen, server.port());
  Figure figure{0, opened.failures};
  if (!waitFor([&] { return server.accepted() >= opened.operations; }, std::chrono::seconds(30))) {
    figure.failures += opened.operations - server.accepted();
  }
  static const std::string message(kFanoutMessage, 'f');
  double seconds = 0;
  int64_t delivered = 0;
  for (int round = 0; round < kFanoutRounds; ++round) {
    int64_t completedBefore = 0;
    if constexpr (std::is_same_v<Server, VessikServer>) completedBefore = server.sendsDone();
    auto start = Clock::now();
    load.start(Load::kFanoutRound, server.port());
    int64_t sent = server.sendToAll(message.data(), kFanoutMessage);
    Result result = load.finish();
    if constexpr (std::is_same_v<Server, VessikServer>) {
      waitFor([&] { return server.sendsDone() - completedBefore >= sent; },
              std::chrono::seconds(30));
    }
    seconds += secondsSince(start);
    delivered += result.operations;
    figure.failures += result.failures + (opened.operations - sent);
  }
  load.run(Load::kFanoutClose, 0);
  figure.perSecond = static_cast<double>(delivered) / seconds;
  return figure;
}

struct Comparison {
  const char* key;  // names the comparison on the command line
  const char* name;
  const char* unit;
  Figure (*baseline)(LoadProcess&);
  Figure (*vessik)(LoadProcess&);
};

}  // namespace

// Without arguments every comparison runs; else only those named (accept, echo, fanout).
int main(int argc, char** argv) {
  raiseDescriptorLimit(kFanoutConnections);
  ::signal(SIGPIPE, SIG_IGN);
  LoadChild child(loadMain);
  BenchDirectory directory;
  setTraceDirectory(directory.path());

  LoadProcess load(child.channel());
  const Comparison comparisons[] = {
      {"accept", "accepted connections", "conn/s", measureChurn<EpollServer>,
       measureChurn<VessikServer>},
      {"echo", "echo, 1000 conns x 64 B", "msg/s", measureEcho<EpollServer>,
       measureEcho<VessikServer>},
      {"fanout", "fan-out, 10000 x 100 B", "msg/s", measureFanout<EpollServer>,
       measureFanout<VessikServer>},
  };
  std::printf("%-26s %14s %14s %7s   (best of %d, unit per second)\n", "benchmark", "epoll",
              "vessik", "ratio", kRepeats);
  for (const Comparison& comparison : comparisons) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], comparison.key) == 0;
    if (!wanted) continue;
    Figure baseline{0, 0}, vessik{0, 0};
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      // Alternating which goes first, so a drift of the machine favours neither.
      Figure b{0, 0}, v{0, 0};
      if (repeat % 2 == 0) {
        b = comparison.baseline(load);
        v = comparison.vessik(load);
      } else {
        v = comparison.vessik(load);
        b = comparison.baseline(load);
      }
      baseline.perSecond = std::max(baseline.perSecond, b.perSecond);
      vessik.perSecond = std::max(vessik.perSecond, v.perSecond);
      baseline.failures += b.failures;
      vessik.failures += v.failures;
    }
    std::printf("%-26s %14.0f %14.0f %7.2f   %s", comparison.name, baseline.perSecond,
                vessik.perSecond, vessik.perSecond / baseline.perSecond, comparison.unit);
    if (baseline.failures + vessik.failures > 0) {
      std::printf("   failures: epoll %lld, vessik %lld", static_cast<long long>(baseline.failures),
                  static_cast<long long>(vessik.failures));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  load.start(Load::kQuit, 0);
  return 0;
}
