// A soak of the TCP viewer path under churn, for a bounded time (first argument, seconds;
// default 150): the server with one running block broadcasts a 4,000-byte trigger every 20 ms
// while viewers in a child process connect, log in, answer, stop reading or vanish, and
// reconnect, round after round; a set of viewers stays logged in and reads throughout.
// Reported at intervals: the server's resident memory, its open descriptors and sessions.
// It passes only when memory and descriptors stay flat after the warm-up (the first third), every
// viewer that stayed received every broadcast whole and in order, and a fresh viewer is served
// at the end. Not run by the tests; loopback only; every wait is bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/BenchSupport.h"
#include "messaging/OVMessage.h"
#include "runtime/Trace.h"

namespace {

using namespace bench;

constexpr int kStayers = 200;
constexpr int kChurnersPerRound = 1500;
constexpr auto kRoundLength = std::chrono::seconds(3);
constexpr auto kBroadcastGap = std::chrono::milliseconds(20);
constexpr auto kSampleGap = std::chrono::seconds(5);
constexpr int kText = 3999;  // the NUL makes it 4,000 bytes on the wire
constexpr int kStalledReceiveBuffer = 4096;
// Viewers that stop reading: a few each round, each kept for some rounds, long enough for the
// server to reach its send cap and drop it.
constexpr int kStalledPerRound = 20;
constexpr size_t kStalledRounds = 15;
// Flat: the later samples stay within this of the warm-up's highest.
constexpr double kMemorySlack = 1.10;
constexpr int64_t kMemorySlackBytes = 4 << 20;
constexpr double kDescriptorSlack = 1.10;

std::string broadcastText(int64_t sequence) {
  std::string text = "S" + std::to_string(sequence) + ":";
  text.resize(kText, 'x');
  return text;
}

std::string loginDocument() {
  return "<message type='101'><props username='soak' block='" + std::to_string(kBlockId) +
         "'/></message>";
}

// ---------------------------------------------------------------------------------------------
// The viewers' process.

struct Start {
  uint16_t port;
  int32_t seconds;
};

struct Report {
  int32_t stayersWhole;  // stayers that got every broadcast whole and in order
  int32_t stayers;
  int64_t churned;  // connections made by the churning viewers
  int64_t stalledDropped;
  bool freshServed;
};

// A viewer that logs in and checks what it reads: the login response, then broadcasts numbered
// one after another.
struct Stayer {
  int fd = -1;
  std::string pending;
  bool loggedIn = false;
  bool broken = false;
  int64_t next = 1;  // the broadcast it expects next

  void take(const char* bytes, size_t length) {
    pending.append(bytes, length);
    size_t nul;
    while ((nul = pending.find('\0')) != std::string::npos) {
      std::string text = pending.substr(0, nul);
      pending.erase(0, nul + 1);
      if (!loggedIn) {
        loggedIn = text.rfind("<message type=\"301\">", 0) == 0;
        broken = broken || !loggedIn;
        continue;
      }
      if (text.size() != static_cast<size_t>(kText) || text != broadcastText(next)) broken = true;
      ++next;
    }
  }
};

// A viewer that has sent its login; non-blocking from then on.
int connectViewer(uint16_t port, int index, int receiveBuffer) {
  int fd = openClient(port, index, false, receiveBuffer);
  if (fd < 0) return -1;
  const std::string login = loginDocument();
  if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Reads what is there; false when the connection ended.
template <class Take>
bool drain(int fd, Take take) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      take(buffer, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

class Churn {
 public:
  explicit Churn(uint16_t port) : port_(port) {}

  // One round: viewers that log in and answer, some then vanish, some stop reading, the rest
  // read, until the round ends and all of them go.
  void round(std::vector<Stayer>& stayers, Clock::time_point until) {
    std::vector<int> reading;
    stalled_.emplace_back();
    std::vector<int>& stalled = stalled_.back();
    const std::string answer =
        "<message type='103'><props id='6' answer='1' points='5'/></message>";
    for (int i = 0; i < kChurnersPerRound; ++i) {
      const int kind = i < kStalledPerRound ? 2 : i % 2;
      int fd = connectViewer(port_, i, kind == 2 ? kStalledReceiveBuffer : 0);
      if (fd < 0) continue;
      ++churned_;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (kind == 0) {
        // Vanishes: a reset, nothing said.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
      } else {
        (kind == 1 ? reading : stalled).push_back(fd);
      }
      if (i % 100 == 0) readStayers(stayers);
    }
    while (Clock::now() < until) {
      readStayers(stayers);
      for (int fd : reading) drain(fd, [](const char*, size_t) {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : reading) ::close(fd);
    if (stalled_.size() > kStalledRounds) closeStalled();
  }

  // The oldest round's stalled viewers go. One that the server dropped shows an ended stream
  // once the bytes waiting for it are read, which takes a moment of reading.
  void closeStalled() {
    std::vector<int>& batch = stalled_.front();
    std::vector<bool> ended(batch.size(), false);
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!ended[i]) ended[i] = !drain(batch[i], [](const char*, size_t) {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stalledDropped_ += std::count(ended.begin(), ended.end(), true);
    for (int fd : batch) ::close(fd);
    stalled_.pop_front();
  }
  void finish() {
    while (!stalled_.empty()) closeStalled();
  }

  static void readStayers(std::vector<Stayer>& stayers) {
    for (Stayer& stayer : stayers) {
      if (!drain(stayer.fd,
                 [&](const char* bytes, size_t length) { stayer.take(bytes, length); })) {
        stayer.broken = true;
      }
    }
  }

  int64_t churned() const { return churned_; }
  int64_t stalledDropped() const { return stalledDropped_; }

 private:
  uint16_t port_;
  std::deque<std::vector<int>> stalled_;  // one batch per round, oldest first
  int64_t churned_ = 0;
  int64_t stalledDropped_ = 0;
};

void viewersMain(int channel) {
  Start start{};
  if (!readRecord(channel, start)) return;
  std::vector<Stayer> stayers(kStayers);
  for (int i = 0; i < kStayers; ++i) stayers[i].fd = connectViewer(start.port, i, 0);
  // Every stayer logged in before the first broadcast.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline &&
         std::any_of(stayers.begin(), stayers.end(), [](const Stayer& s) { return !s.loggedIn; })) {
    Churn::readStayers(stayers);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!writeRecord(channel, true)) return;

  Churn churn(start.port);
  const auto end = Clock::now() + std::chrono::seconds(start.seconds);
  while (Clock::now() < end) churn.round(stayers, std::min(end, Clock::now() + kRoundLength));
  churn.finish();
  if (!writeRecord(channel, true)) return;

  int64_t last = 0;
  if (!readRecord(channel, last)) return;
  deadline = Clock::now() + std::chrono::seconds(30);
  auto behind = [&] {
    return std::any_of(stayers.begin(), stayers.end(),
                       [&](const Stayer& s) { return !s.broken && s.next <= last; });
  };
  while (Clock::now() < deadline && behind()) {
    Churn::readStayers(stayers);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Report report{0, kStayers, churn.churned(), churn.stalledDropped(), false};
  for (const Stayer& stayer : stayers) {
    if (!stayer.broken && stayer.next == last + 1) ++report.stayersWhole;
    ::close(stayer.fd);
  }
  // A fresh viewer is answered.
  Stayer fresh;
  fresh.fd = connectViewer(start.port, 0, 0);
  deadline = Clock::now() + std::chrono::seconds(30);
  while (fresh.fd >= 0 && !fresh.loggedIn && !fresh.broken && Clock::now() < deadline) {
    if (!drain(fresh.fd, [&](const char* bytes, size_t length) { fresh.take(bytes, length); })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report.freshServed = fresh.loggedIn && !fresh.broken;
  if (fresh.fd >= 0) ::close(fresh.fd);
  writeRecord(channel, report);
}

// ---------------------------------------------------------------------------------------------
// The server side.

struct Sample {
  double seconds;
  int64_t resident;
  int64_t descriptors;
  int32_t sessions;
};

int64_t openDescriptors() {
  std::error_code error;
  int64_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Flat after the warm-up: no later sample above the warm-up's highest by more than the slack.
template <class Value>
bool flat(const std::vector<Sample>& samples, size_t warmUp, Value value, double slack,
          int64_t slackUnits) {
  if (samples.size() < warmUp + 2) return false;
  int64_t ceiling = 0;
  for (size_t i = warmUp / 2; i <= warmUp; ++i) ceiling = std::max(ceiling, value(samples[i]));
  const auto limit = static_cast<int64_t>(static_cast<double>(ceiling) * slack) + slackUnits;
  for (size_t i = warmUp + 1; i < samples.size(); ++i) {
    if (value(samples[i]) > limit) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t seconds = argc > 1 ? std::max(15, std::atoi(argv[1])) : 150;
  raiseDescriptorLimit(kStayers + kChurnersPerRound + kStalledPerRound * kStalledRounds);
  ::signal(SIGPIPE, SIG_IGN);
  LoadChild child(viewersMain);
  BenchDirectory directory;
  setTraceDirectory(directory.path());
  bool passed = false;
  {
    BenchServer server(directory.path());
    const auto started = Clock::now();
    if (!writeRecord(child.channel(), Start{server.port(), seconds})) return 1;
    bool ready = false;
    if (!readRecord(child.channel(), ready)) return 1;

    std::atomic<bool> broadcasting{true};
    std::atomic<int64_t> sent{0};
    std::thread broadcaster([&] {
      while (broadcasting) {
        server.broadcast(new BenchTrigger(broadcastText(sent + 1)));
        ++sent;
        std::this_thread::sleep_for(kBroadcastGap);
      }
    });
    std::vector<Sample> samples;
    std::printf("%8s %12s %12s %10s\n", "seconds", "resident", "descriptors", "sessions");
    // The child says when its churn is over; meanwhile the server is sampled.
    std::atomic<bool> churning{true};
    std::thread waiter([&] {
      bool done = false;
      readRecord(child.channel(), done);
      churning = false;
    });
    auto nextSample = Clock::now();
    while (churning) {
      if (Clock::now() >= nextSample) {
        Sample sample{secondsSince(started), residentBytes(), openDescriptors(),
                      server.tcpSessions()};
        samples.push_back(sample);
        std::printf("%8.0f %9.1f MB %12lld %10d\n", sample.seconds, sample.resident / 1048576.0,
                    static_cast<long long>(sample.descriptors), sample.sessions);
        std::fflush(stdout);
        nextSample += kSampleGap;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    waiter.join();
    broadcasting = false;
    broadcaster.join();
    // The broadcasts queued on the event's thread go out before the stayers are told the last.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t last = sent.load();
    writeRecord(child.channel(), last);
    Report report{};
    if (!readRecord(child.channel(), report)) return 1;

    const size_t warmUp = samples.size() / 3;
    const bool memoryFlat = flat(
        samples, warmUp, [](const Sample& s) { return s.resident; }, kMemorySlack,
        kMemorySlackBytes);
    const bool descriptorsFlat = flat(
        samples, warmUp, [](const Sample& s) { return s.descriptors; }, kDescriptorSlack, 50);
    std::printf(
        "%lld broadcasts; %lld churning connections (%lld stalled viewers found dropped); "
        "stayers whole and in order: %d of %d; fresh viewer served: %s\n",
        static_cast<long long>(last), static_cast<long long>(report.churned),
        static_cast<long long>(report.stalledDropped), report.stayersWhole, report.stayers,
        report.freshServed ? "yes" : "no");
    std::printf("resident memory flat after warm-up: %s; descriptors flat: %s\n",
                memoryFlat ? "yes" : "no", descriptorsFlat ? "yes" : "no");
    passed = memoryFlat && descriptorsFlat && report.freshServed &&
             report.stayersWhole == report.stayers;
  }
  std::printf("soak %s\n", passed ? "PASSED" : "FAILED");
  return passed ? 0 : 1;
}
