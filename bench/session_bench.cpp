// TCP viewer sessions receiving broadcasts, beside the plain epoll fan-out in the same run:
// 1,000 and 10,000 logged-in sessions each receive rounds of one 100-byte trigger (99 bytes of
// text and the NUL). Reported: delivered messages per second, the 99th-percentile time from the
// start of a broadcast to a viewer's receipt, and the growth of the server's resident memory per
// idle logged-in session.
//
// The server side runs the whole path: the event's thread clones and stamps the message and
// hands it to the communication thread, which sends it to every session of the block. The
// viewers run in a child process forked before any thread exists; each trigger carries its
// broadcast's start time on the shared monotonic clock, so the child measures the delay itself.
// Loopback only; every wait is bounded.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/BenchSupport.h"
#include "messaging/OVMessage.h"
#include "runtime/Trace.h"

namespace {

using namespace bench;

constexpr int kMessage = 100;  // on the wire, the NUL included
constexpr int kRounds = 30;
constexpr int kRepeats = 3;
constexpr int kLargest = 10000;
constexpr auto kLoadLimit = std::chrono::seconds(60);
// 99 bytes: the start time, then padding; the NUL makes it kMessage on the wire.
std::string triggerText(int64_t startNanoseconds) {
  std::string text = "T" + std::to_string(startNanoseconds) + " ";
  text.resize(kMessage - 1, 'x');
  return text;
}

// ---------------------------------------------------------------------------------------------
// Control channel and the viewers' process.

enum class Load : int { kOpen, kRound, kClose, kQuit };

struct Command {
  Load load;
  uint16_t port;
  int32_t connections;
  bool login;
};

struct Result {
  double seconds;
  int64_t operations;
  int64_t failures;
  double p50Micros;
  double p99Micros;
};

// The viewers: opened once per measurement, logged in when the server expects it, then read
// round by round until each has one more trigger.
class Viewers {
 public:
  Result open(uint16_t port, int32_t count, bool login) {
    close();
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    Result result{0, 0, 0, 0, 0};
    auto start = Clock::now();
    const std::string document = "<message type='101'><props username='viewer' block='" +
                                 std::to_string(kBlockId) + "'/></message>";
    for (int i = 0; i < count; ++i) {
      int fd = openClient(port, i, false);
      if (fd < 0 || (login && ::send(fd, document.data(), document.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(document.size()))) {
        if (fd >= 0) ::close(fd);
        ++result.failures;
        continue;
      }
      watchForReading(epollFd_, fd, static_cast<uint32_t>(fds_.size()));
      fds_.push_back(fd);
      pending_.emplace_back();
    }
    // The login responses are read like a round, without a time in them.
    if (login) result.failures += static_cast<int64_t>(fds_.size()) - receiveOneEach(false);
    result.operations = static_cast<int64_t>(fds_.size());
    result.seconds = secondsSince(start);
    return result;
  }

  Result round() {
    auto start = Clock::now();
    int64_t received = receiveOneEach(true);
    return Result{secondsSince(start), received, static_cast<int64_t>(fds_.size()) - received, 0,
                  0};
  }

  // Closes every viewer and reports the delays measured since the open.
  Result close() {
    Result result{0, static_cast<int64_t>(delays_.size()), 0, 0, 0};
    if (!delays_.empty()) {
      std::sort(delays_.begin(), delays_.end());
      result.p50Micros = delays_[delays_.size() / 2] / 1000.0;
      result.p99Micros = delays_[delays_.size() * 99 / 100] / 1000.0;
    }
    delays_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    pending_.clear();
    if (epollFd_ >= 0) ::close(epollFd_);
    epollFd_ = -1;
    return result;
  }

 private:
  // Until every viewer has one more NUL-terminated text; the number that did.
  int64_t receiveOneEach(bool timed) {
    std::vector<bool> done(fds_.size(), false);
    int64_t received = 0;
    readUntilDone(epollFd_, fds_, static_cast<int64_t>(fds_.size()), kLoadLimit,
                  [&](uint32_t index, const char* bytes, size_t length) -> bool {
                    if (done[index]) return false;
                    if (length == 0) return done[index] = true;  // ended: counted as not done
                    std::string& pending = pending_[index];
                    pending.append(bytes, length);
                    size_t nul = pending.find('\0');
                    if (nul == std::string::npos) return false;
                    if (timed && pending[0] == 'T') {
                      delays_.push_back(monotonicNanoseconds() - std::atoll(pending.c_str() + 1));
                    }
                    pending.erase(0, nul + 1);
                    ++received;
                    return done[index] = true;
                  });
    return received;
  }

  int epollFd_ = -1;
  std::vector<int> fds_;
  std::vector<std::string> pending_;  // bytes after the last complete text, per viewer
  std::vector<int64_t> delays_;       // nanoseconds, one per delivered trigger
};

void viewersMain(int channel) {
  Viewers viewers;
  Command command;
  while (readRecord(channel, command)) {
    Result result{0, 0, 0, 0, 0};
    switch (command.load) {
      case Load::kOpen:
        result = viewers.open(command.port, command.connections, command.login);
        break;
      case Load::kRound:
        result = viewers.round();
        break;
      case Load::kClose:
        result = viewers.close();
        break;
      case Load::kQuit:
        return;
    }
    if (!writeRecord(channel, result)) return;
  }
}

class ViewerProcess {
 public:
  explicit ViewerProcess(int channel) : channel_(channel) {}
  Result run(Load load, uint16_t port = 0, int32_t connections = 0, bool login = false) {
    start(load, port, connections, login);
    return finish();
  }
  void start(Load load, uint16_t port = 0, int32_t connections = 0, bool login = false) {
    if (!writeRecord(channel_, Command{load, port, connections, login})) lost();
  }
  Result finish() {
    Result result{0, 0, 1, 0, 0};
    if (!readRecord(channel_, result)) lost();
    return result;
  }

 private:
  [[noreturn]] static void lost() {
    std::fprintf(stderr, "the viewers' process is gone\n");
    std::exit(1);
  }
  int channel_;
};

// ---------------------------------------------------------------------------------------------
// The server side.

// A trigger with a fixed text, as a content item would give.
class BenchTrigger : public OVMessage {
 public:
  explicit BenchTrigger(std::string text) : OVMessage(kEventTrigger), text_(std::move(text)) {}
  HVNString toATVEFTrigger() override { return HVNString(text_.c_str()); }
  OVMessage* clone() const override { return cloneAs(*this); }

 private:
  std::string text_;
};

struct Figure {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  int64_t failures = 0;
};

// Rounds of one trigger to every viewer; the time of each runs from the start of its broadcast
// until every viewer has it.
template <class Broadcast>
Figure measureRounds(ViewerProcess& viewers, Broadcast broadcast) {
  Figure figure;
  double seconds = 0;
  int64_t delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    viewers.start(Load::kRound);
    auto start = Clock::now();
    broadcast(triggerText(monotonicNanoseconds()));
    Result result = viewers.finish();
    seconds += secondsSince(start);
    delivered += result.operations;
    figure.failures += result.failures;
  }
  Result delays = viewers.run(Load::kClose);
  figure.perSecond = static_cast<double>(delivered) / seconds;
  figure.p50Micros = delays.p50Micros;
  figure.p99Micros = delays.p99Micros;
  return figure;
}

Figure measureEpoll(ViewerProcess& viewers, int32_t connections) {
  EpollServer server(Mode::kFanout);
  Result opened = viewers.run(Load::kOpen, server.port(), connections, false);
  Figure figure;
  if (!waitFor([&] { return server.accepted() >= opened.operations; }, std::chrono::seconds(30))) {
    figure.failures += opened.operations - server.accepted();
  }
  Figure rounds = measureRounds(viewers, [&](const std::string& text) {
    server.sendToAll(text.c_str(), kMessage);  // the string's NUL goes as the last byte
  });
  rounds.failures += figure.failures + opened.failures;
  return rounds;
}

Figure measureVessik(ViewerProcess& viewers, BenchServer& server, int32_t connections) {
  Result opened = viewers.run(Load::kOpen, server.port(), connections, true);
  Figure rounds = measureRounds(
      viewers, [&](const std::string& text) { server.broadcast(new BenchTrigger(text)); });
  rounds.failures += opened.failures;
  // The closed viewers are lost users; the next measurement starts with an empty table.
  waitFor([&] { return server.tcpSessions() == 0; }, std::chrono::seconds(60));
  return rounds;
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The growth of the resident set while kLargest viewers log in and sit idle.
double bytesPerIdleSession(ViewerProcess& viewers, BenchServer& server) {
  const int64_t before = residentBytes();
  Result opened = viewers.run(Load::kOpen, server.port(), kLargest, true);
  const int64_t after = residentBytes();
  viewers.run(Load::kClose);
  waitFor([&] { return server.tcpSessions() == 0; }, std::chrono::seconds(60));
  if (opened.operations == 0) return 0;
  return static_cast<double>(after - before) / static_cast<double>(opened.operations);
}

void printFigure(const char* name, const Figure& figure) {
  std::printf("  %-8s %12.0f msg/s   p50 %9.0f us   p99 %9.0f us", name, figure.perSecond,
              figure.p50Micros, figure.p99Micros);
  if (figure.failures > 0) std::printf("   failures %lld", static_cast<long long>(figure.failures));
  std::printf("\n");
}

}  // namespace

int main() {
  raiseDescriptorLimit(kLargest);
  ::signal(SIGPIPE, SIG_IGN);
  LoadChild child(viewersMain);
  BenchDirectory directory;
  setTraceDirectory(directory.path());

  ViewerProcess viewers(child.channel());
  {
    BenchServer server(directory.path());
    // First, while the heap has not yet been grown by other measurements.
    const double perSession = bytesPerIdleSession(viewers, server);
    std::printf("resident memory per idle logged-in session (%d sessions): %.0f bytes (%.1f KiB)\n",
                kLargest, perSession, perSession / 1024);
    for (int32_t connections : {1000, kLargest}) {
      Figure epoll, vessik;
      for (int repeat = 0; repeat < kRepeats; ++repeat) {
        // Alternating which goes first, so a drift of the machine favours neither; the best
        // rate of each, with the delays of that run.
        Figure e, v;
        if (repeat % 2 == 0) {
          e = measureEpoll(viewers, connections);
          v = measureVessik(viewers, server, connections);
        } else {
          v = measureVessik(viewers, server, connections);
          e = measureEpoll(viewers, connections);
        }
        if (e.perSecond > epoll.perSecond)
          epoll = Figure{e.perSecond, e.p50Micros, e.p99Micros, epoll.failures};
        if (v.perSecond > vessik.perSecond)
          vessik = Figure{v.perSecond, v.p50Micros, v.p99Micros, vessik.failures};
        epoll.failures += e.failures;
        vessik.failures += v.failures;
      }
      std::printf("broadcast to %d sessions x %d B, %d rounds (best of %d):\n", connections,
                  kMessage, kRounds, kRepeats);
      printFigure("epoll", epoll);
      printFigure("vessik", vessik);
      std::printf("  ratio    %12.2f\n", vessik.perSecond / epoll.perSecond);
      std::fflush(stdout);
    }
  }
  viewers.start(Load::kQuit);
  return 0;
}
