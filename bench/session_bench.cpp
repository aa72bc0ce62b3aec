// TCP viewer sessions receiving broadcasts, beside two plain epoll fan-outs in the same run (one
// thread, and as many threads as the communication thread has I/O workers): 1,000, 10,000 and
// as many logged-in sessions as the descriptor limit allows each receive rounds of one 100-byte
// trigger (99 bytes of text and the NUL). Reported: delivered messages per second; the time from
// the start of a broadcast to a viewer's receipt (50th and 99th percentile, and the last viewer
// of a round: the median round and the worst); the server's resident memory per idle logged-in
// session at the largest count (after a warm-up group); the processors the server and each viewers'
// process used.
//
// The server side runs the whole path: the event's thread clones and stamps the message and
// hands it to the communication thread, which sends it to every session of the block. The
// viewers run in several child processes (one per two processors) forked before any thread
// exists; each trigger carries its broadcast's start time on the shared monotonic clock, so the
// children measure the delay themselves. A figure counts only when no viewers' process was busy
// for most of the rounds: the line says which side was the limit. Loopback only; every wait is
// bounded.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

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
constexpr int kRounds = 20;
constexpr int kRepeats = 2;
// Descriptors the server process keeps beside its sessions (listeners, epoll, files, channels).
constexpr int kSpareDescriptors = 1000;
constexpr auto kLoadLimit = std::chrono::seconds(60);
// A viewers' process busy for this share of the rounds' time counts as the limit.
constexpr double kBusyViewers = 0.85;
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
  double cpuSeconds;  // of the viewers' process, during the command
  double lastMicros;  // a round's latest delay
};

// The viewers: opened once per measurement, logged in when the server expects it, then read
// round by round until each has one more trigger.
class Viewers {
 public:
  Result open(uint16_t port, int32_t count, bool login) {
    std::vector<int64_t> dropped;
    close(dropped);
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
    const double cpuBefore = cpuSeconds();
    const size_t delaysBefore = delays_.size();
    int64_t received = receiveOneEach(true);
    const int64_t last = delays_.size() > delaysBefore
                             ? *std::max_element(delays_.begin() + delaysBefore, delays_.end())
                             : 0;
    return Result{secondsSince(start), received, static_cast<int64_t>(fds_.size()) - received,
                  cpuSeconds() - cpuBefore, last / 1000.0};
  }

  // Closes every viewer; the delays measured since the open go to the caller (nanoseconds).
  Result close(std::vector<int64_t>& delays) {
    Result result{0, static_cast<int64_t>(delays_.size()), 0, 0, 0};
    delays.swap(delays_);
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
    std::vector<int64_t> delays;
    switch (command.load) {
      case Load::kOpen:
        result = viewers.open(command.port, command.connections, command.login);
        break;
      case Load::kRound:
        result = viewers.round();
        break;
      case Load::kClose:
        result = viewers.close(delays);
        break;
      case Load::kQuit:
        return;
    }
    if (!writeRecord(channel, result)) return;
    if (command.load == Load::kClose && !writeArray(channel, delays)) return;
  }
}

// The viewers' processes, driven together; a load's connections are dealt out among them.
class ViewerProcesses {
 public:
  explicit ViewerProcesses(int count) {
    for (int i = 0; i < count; ++i) children_.push_back(std::make_unique<LoadChild>(viewersMain));
  }
  int count() const { return static_cast<int>(children_.size()); }

  void start(Load load, uint16_t port = 0, int32_t connections = 0, bool login = false) {
    const int32_t each = connections / count();
    for (int i = 0; i < count(); ++i) {
      const int32_t mine = each + (i < connections % count() ? 1 : 0);
      if (!writeRecord(children_[i]->channel(), Command{load, port, mine, login})) lost();
    }
    started_ = load;
  }
  // Each process's result; after a close, the delays of all of them are added to `delays`.
  std::vector<Result> finish(std::vector<int64_t>* delays = nullptr) {
    std::vector<Result> results;
    for (auto& child : children_) {
      Result result{0, 0, 1, 0, 0};
      if (!readRecord(child->channel(), result)) lost();
      std::vector<int64_t> ignored;
      if (started_ == Load::kClose && !readArray(child->channel(), delays ? *delays : ignored)) {
        lost();
      }
      results.push_back(result);
    }
    return results;
  }
  std::vector<Result> run(Load load, uint16_t port = 0, int32_t connections = 0,
                          bool login = false) {
    start(load, port, connections, login);
    return finish();
  }
  void quit() {
    for (auto& child : children_) writeRecord(child->channel(), Command{Load::kQuit, 0, 0, false});
  }

 private:
  [[noreturn]] static void lost() {
    std::fprintf(stderr, "a viewers' process is gone\n");
    std::exit(1);
  }
  std::vector<std::unique_ptr<LoadChild>> children_;
  Load started_ = Load::kQuit;
};

Result total(const std::vector<Result>& results) {
  Result sum{0, 0, 0, 0, 0};
  for (const Result& result : results) {
    sum.seconds = std::max(sum.seconds, result.seconds);
    sum.operations += result.operations;
    sum.failures += result.failures;
    sum.cpuSeconds += result.cpuSeconds;
    sum.lastMicros = std::max(sum.lastMicros, result.lastMicros);
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// The server side.

struct Figure {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  double lastMedianMicros = 0;  // the last viewer's delay, in the median round
  double lastWorstMicros = 0;   // and in the worst
  double serverCores = 0;       // processors the whole benchmark process used in the rounds
  double busiestViewers = 0;    // the busiest viewers' process, as a share of the rounds' time
  int64_t failures = 0;
};

double percentile(std::vector<int64_t>& sorted, int percent) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)] / 1000.0;
}

// Rounds of one trigger to every viewer; the time of each runs from the start of its broadcast
// until every viewer has it.
template <class Broadcast>
Figure measureRounds(ViewerProcesses& viewers, Broadcast broadcast) {
  Figure figure;
  double seconds = 0;
  int64_t delivered = 0;
  std::vector<double> lasts;
  std::vector<double> viewerCpu(static_cast<size_t>(viewers.count()), 0);
  const double serverCpuBefore = cpuSeconds();
  for (int round = 0; round < kRounds; ++round) {
    viewers.start(Load::kRound);
    auto start = Clock::now();
    broadcast(triggerText(monotonicNanoseconds()));
    std::vector<Result> results = viewers.finish();
    seconds += secondsSince(start);
    Result sum = total(results);
    delivered += sum.operations;
    figure.failures += sum.failures;
    lasts.push_back(sum.lastMicros);
    for (size_t i = 0; i < results.size(); ++i) viewerCpu[i] += results[i].cpuSeconds;
  }
  figure.serverCores = (cpuSeconds() - serverCpuBefore) / seconds;
  std::vector<int64_t> delays;
  viewers.start(Load::kClose);
  viewers.finish(&delays);
  std::sort(delays.begin(), delays.end());
  std::sort(lasts.begin(), lasts.end());
  figure.perSecond = static_cast<double>(delivered) / seconds;
  figure.p50Micros = percentile(delays, 50);
  figure.p99Micros = percentile(delays, 99);
  figure.lastMedianMicros = lasts[lasts.size() / 2];
  figure.lastWorstMicros = lasts.back();
  figure.busiestViewers = *std::max_element(viewerCpu.begin(), viewerCpu.end()) / seconds;
  return figure;
}

// The plain fan-out, sent by one thread (pool null) or by the pool's threads.
Figure measureEpoll(ViewerProcesses& viewers, int32_t connections, FanoutPool* pool) {
  EpollServer server(Mode::kFanout);
  Result opened = total(viewers.run(Load::kOpen, server.port(), connections, false));
  Figure figure;
  if (!waitFor([&] { return server.accepted() >= opened.operations; }, std::chrono::seconds(30))) {
    figure.failures += opened.operations - server.accepted();
  }
  Figure rounds = measureRounds(viewers, [&](const std::string& text) {
    // The string's NUL goes as the last byte.
    if (pool == nullptr) {
      server.sendToAll(text.c_str(), kMessage);
    } else {
      server.sendToAll(text.c_str(), kMessage, *pool);
    }
  });
  rounds.failures += figure.failures + opened.failures;
  return rounds;
}

Figure measureVessik(ViewerProcesses& viewers, BenchServer& server, int32_t connections) {
  Result opened = total(viewers.run(Load::kOpen, server.port(), connections, true));
  Figure rounds = measureRounds(
      viewers, [&](const std::string& text) { server.broadcast(new BenchTrigger(text)); });
  rounds.failures += opened.failures;
  // The closed viewers are lost users; the next measurement starts with an empty table.
  waitFor([&] { return server.tcpSessions() == 0; }, std::chrono::seconds(60));
  return rounds;
}

// The server's first logins make what is made once and page in code (a few MB here, much of it
// the script engine's), which no later viewer costs again. A small group logs in and leaves
// first, so the figure per viewer is what each one adds; the figure counted from the start is
// printed beside it.
constexpr int32_t kWarmUpViewers = 200;

// Logs `count` viewers in and lets the sessions settle; the number logged in.
int64_t openIdleViewers(ViewerProcesses& viewers, BenchServer& server, int32_t count) {
  Result opened = total(viewers.run(Load::kOpen, server.port(), count, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return opened.operations;
}

void closeViewers(ViewerProcesses& viewers, BenchServer& server) {
  std::vector<int64_t> ignored;
  viewers.start(Load::kClose);
  viewers.finish(&ignored);
  waitFor([&] { return server.tcpSessions() == 0; }, std::chrono::seconds(60));
}

// The growth of the resident set while `count` viewers log in and sit idle, per viewer.
void printIdleMemory(ViewerProcesses& viewers, BenchServer& server, int32_t count) {
  const int64_t atStart = residentBytes();
  openIdleViewers(viewers, server, kWarmUpViewers);
  closeViewers(viewers, server);
  const int64_t before = residentBytes();
  const size_t heapBefore = ::mallinfo2().uordblks;
  const int64_t loggedIn = openIdleViewers(viewers, server, count);
  const int64_t after = residentBytes();
  const size_t heapAfter = ::mallinfo2().uordblks;
  closeViewers(viewers, server);
  std::printf("  (%lld of %d logged in)\n", static_cast<long long>(loggedIn), count);
  if (loggedIn == 0) return;
  const auto perViewer = [&](double bytes) { return bytes / static_cast<double>(loggedIn); };
  std::printf("  heap in use per session (glibc's count): %.0f bytes\n",
              perViewer(static_cast<double>(heapAfter - heapBefore)));
  std::printf("  counted from the server's start, its one-time costs included: %.0f bytes\n",
              perViewer(static_cast<double>(after - atStart)));
  const double bytes = perViewer(static_cast<double>(after - before));
  std::printf("resident memory per idle logged-in session (%d sessions): %.0f bytes (%.2f KiB)\n",
              count, bytes, bytes / 1024);
}

void printFigure(const char* name, const Figure& figure) {
  std::printf(
      "  %-9s %9.0f msg/s  p50 %7.1f ms  p99 %7.1f ms  last %7.1f ms (worst %7.1f)  "
      "server %4.1f cores  viewers %3.0f%%  limit: %s",
      name, figure.perSecond, figure.p50Micros / 1000, figure.p99Micros / 1000,
      figure.lastMedianMicros / 1000, figure.lastWorstMicros / 1000, figure.serverCores,
      figure.busiestViewers * 100, figure.busiestViewers >= kBusyViewers ? "VIEWERS" : "server");
  if (figure.failures > 0) std::printf("   failures %lld", static_cast<long long>(figure.failures));
  std::printf("\n");
}

// The best rate of each, with the delays of that run; failures add up.
void keepBest(Figure& best, const Figure& run) {
  const int64_t failures = best.failures + run.failures;
  if (run.perSecond > best.perSecond) best = run;
  best.failures = failures;
}

int32_t largestCount() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int32_t>(limit.rlim_cur) - kSpareDescriptors;
}

}  // namespace

int main() {
  raiseDescriptorLimit(0);
  const int32_t largest = largestCount();
  ::signal(SIGPIPE, SIG_IGN);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  ViewerProcesses viewers(static_cast<int>(std::max(2L, processors / 2)));
  BenchDirectory directory;
  setTraceDirectory(directory.path());
  std::printf("descriptor limit reached: %d; largest load %d sessions; %d viewers' processes\n",
              largest + kSpareDescriptors, largest, viewers.count());
  {
    BenchServer server(directory.path());
    const int32_t workers = CommThread::instance()->getWorkerCount();
    FanoutPool pool(workers);
    // First, while the heap has not yet been grown by other measurements.
    printIdleMemory(viewers, server, largest);
    std::fflush(stdout);
    for (int32_t connections : {1000, 10000, largest}) {
      Figure single, spread, vessik;
      for (int repeat = 0; repeat < kRepeats; ++repeat) {
        // Alternating which goes first, so a drift of the machine favours none.
        if (repeat % 2 == 0) {
          keepBest(single, measureEpoll(viewers, connections, nullptr));
          keepBest(spread, measureEpoll(viewers, connections, &pool));
          keepBest(vessik, measureVessik(viewers, server, connections));
        } else {
          keepBest(vessik, measureVessik(viewers, server, connections));
          keepBest(spread, measureEpoll(viewers, connections, &pool));
          keepBest(single, measureEpoll(viewers, connections, nullptr));
        }
      }
      std::printf("broadcast to %d sessions x %d B, %d rounds (best of %d):\n", connections,
                  kMessage, kRounds, kRepeats);
      printFigure("epoll x1", single);
      char name[32];
      std::snprintf(name, sizeof name, "epoll x%d", workers);
      printFigure(name, spread);
      printFigure("vessik", vessik);
      std::printf("  ratio to epoll x%d %5.2f   to epoll x1 %5.2f\n", workers,
                  vessik.perSecond / spread.perSecond, vessik.perSecond / single.perSecond);
      std::fflush(stdout);
    }
  }
  viewers.quit();
  return 0;
}
