// UDP viewer sessions receiving broadcasts, beside a plain sendto loop in the same run: 10,000
// logged-in sessions that acknowledge every message receive rounds of one datagram each.
// Reported: delivered messages per second, the 50th and 99th-percentile time from the start of
// a broadcast to a viewer's receipt, the CPU use of the server and of the client processes,
// which of the two was the limit, and the duplicates the clients received (a message resent
// because its acknowledgement was lost or late).
//
// The server side runs the whole path: the event's thread clones and stamps the message and
// hands it to every UDP session of the block, which numbers it, sends it and waits for its
// acknowledgement. The baseline is one thread that sends the same datagrams to the same client
// sockets with sendto. The clients run in several processes forked before any thread exists,
// each with many UDP sockets; they acknowledge every data packet to its sender in both cases,
// and each message carries its broadcast's start time on the shared monotonic clock, so the
// clients measure the delay themselves and send it back over their control channel. Loopback
// only; every wait is bounded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/BenchSupport.h"
#include "messaging/LoginMessage.h"
#include "messaging/OVMessage.h"
#include "messaging/WireFormat.h"
#include "runtime/Trace.h"
#include "server/access/SessionIds.h"
#include "server/access/UdpHeader.h"
#include "tests/platform/Loopback.h"

namespace {

using namespace bench;

constexpr int kSessions = 10000;
constexpr int kProcesses = 8;
constexpr int kPerProcess = kSessions / kProcesses;
constexpr int kTextBytes = 80;  // the message's text
constexpr int kRounds = 30;
constexpr int kRepeats = 3;
constexpr int kOpenWindow = 32;  // sessions of one process opened and not yet logged in
constexpr auto kOpenStep = std::chrono::seconds(5);     // for one session to be logged in
constexpr auto kLoadLimit = std::chrono::seconds(60);   // for opening every session
constexpr auto kRoundLimit = std::chrono::seconds(10);  // a lost message is resent within 5 s
constexpr double kBusy = 0.9;  // a client process this busy may have held the rate back

// kTextBytes characters: "@", the round, a blank, the broadcast's start, a blank, then padding.
std::string messageText(uint32_t round, int64_t startNanoseconds) {
  std::string text = "@" + std::to_string(round) + " " + std::to_string(startNanoseconds) + " ";
  text.resize(kTextBytes, 'x');
  return text;
}

// ---------------------------------------------------------------------------------------------
// The messages.

// A text as a content message would carry it; the event sends a kept copy of it.
class BenchText : public OVMessage {
 public:
  explicit BenchText(const std::string& text) : OVMessage(kText), text_(text.c_str()) {}
  int32_t computeWireSize() const override {
    return OVMessage::computeWireSize() + static_cast<int32_t>(text_.length()) + 1;
  }
  int32_t write(uint8_t* buffer, int32_t capacity) const override {
    const int32_t head = OVMessage::write(buffer, capacity);
    if (head < 0) return -1;
    WireWriter writer(buffer + head, capacity - head);
    writer.text(text_);
    return writer.failed() ? -1 : head + writer.result();
  }
  OVMessage* clone() const override { return cloneAs(*this); }

 private:
  HVNString text_;
};

// ---------------------------------------------------------------------------------------------
// Control channel and the client processes.

enum class Load : int { kOpen, kRound, kDelays, kQuit };

struct Command {
  Load load;
  uint16_t port;
  uint32_t round;
};

struct Result {
  double seconds;
  int64_t count;
  int64_t failures;
  double cpuSeconds;
  int64_t duplicates;  // messages that came again after the client had them: resends
};

// One process's viewers: UDP sockets on 127.0.0.1 that open a session each, log in to the block
// and then acknowledge every data packet to its sender.
class Clients {
 public:
  // Opens kPerProcess sessions on the server's port, kOpenWindow at a time. The local port of
  // every client follows the result, 0 for one that failed.
  Result open(uint16_t port) {
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    server_ = loopback::address(port);
    for (int i = 0; i < kPerProcess; ++i) {
      Client client;
      client.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const sockaddr_in local = loopback::address(0);
      ::bind(client.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
      client.port = loopback::localPort(client.fd);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<uint32_t>(clients_.size());
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, client.fd, &event);
      clients_.push_back(client);
    }
    size_t next = 0;
    int64_t settled = 0;
    serve(Clock::now() + kLoadLimit, [&] {
      // Stalled sessions give their place up, then the window is filled again.
      for (size_t i = 0; i < next; ++i) {
        Client& client = clients_[i];
        if (client.stage < kReady && Clock::now() - client.since > kOpenStep) fail(client);
      }
      settled = 0;
      for (size_t i = 0; i < next; ++i) settled += clients_[i].stage >= kReady ? 1 : 0;
      while (next < clients_.size() && static_cast<int64_t>(next) - settled < kOpenWindow) {
        Client& client = clients_[next++];
        client.stage = kRequested;
        client.since = Clock::now();
        sendPacket(client, server_, UdpHeader::kSessionRequest,
                   static_cast<uint32_t>(SessionIds::kUnset), 0);
      }
      return settled == static_cast<int64_t>(clients_.size());
    });
    int64_t ready = 0;
    for (Client& client : clients_) {
      if (client.stage == kReady) {
        ++ready;
      } else {
        client.port = 0;
      }
    }
    return Result{secondsSince(start), ready, kPerProcess - ready, cpuSeconds() - cpu, 0};
  }

  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> ports;
    for (const Client& client : clients_) ports.push_back(client.port);
    return ports;
  }

  // Until every logged-in client has the round's message.
  Result round(uint32_t round) {
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    round_ = round;
    int64_t waiting = 0;
    for (const Client& client : clients_) waiting += client.stage == kReady ? 1 : 0;
    received_ = 0;
    duplicates_ = 0;
    serve(Clock::now() + kRoundLimit, [&] { return received_ == waiting; });
    return Result{secondsSince(start), received_, waiting - received_, cpuSeconds() - cpu,
                  duplicates_};
  }

  std::vector<int64_t> takeDelays() { return std::move(delays_); }

 private:
  enum Stage : uint8_t { kIdle, kRequested, kLoggingIn, kReady, kFailed };

  struct Client {
    int fd = -1;
    uint16_t port = 0;
    Stage stage = kIdle;
    bool acked = false;     // the login was acknowledged
    bool answered = false;  // the login response came
    uint32_t session = 0;
    uint32_t lastRound = 0;
    Clock::time_point since;
  };

  static void sendPacket(const Client& client, const sockaddr_in& to, UdpHeader::Type type,
                         uint32_t session, uint32_t value, const uint8_t* payload = nullptr,
                         size_t length = 0) {
    uint8_t packet[UdpHeader::kSize + 512];
    UdpHeader header;
    header.length = static_cast<uint16_t>(UdpHeader::kSize + length);
    header.type = type;
    header.sessionId = session;
    header.value = value;
    header.write(packet);
    if (length > 0) std::memcpy(packet + UdpHeader::kSize, payload, length);
    ::sendto(client.fd, packet, header.length, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

  void fail(Client& client) {
    client.stage = kFailed;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, client.fd, nullptr);
  }

  void sendLogin(Client& client) {
    LoginMessage login;
    login.set("viewer", "", "", "", "", "", "", "", "X", "", 0, kBlockId);
    uint8_t payload[512];
    const int32_t length = login.write(payload, sizeof payload);
    sendPacket(client, server_, UdpHeader::kData, client.session, 1, payload,
               static_cast<size_t>(length));
  }

  void handle(Client& client, const uint8_t* packet, size_t length, const sockaddr_in& from) {
    UdpHeader header;
    if (!UdpHeader::read(packet, static_cast<uint32_t>(length), header)) return;
    switch (header.type) {
      case UdpHeader::kSessionReply:
        if (client.stage != kRequested) return;
        client.session = header.sessionId;
        client.stage = kLoggingIn;
        sendLogin(client);
        return;
      case UdpHeader::kAck:
        if (client.stage == kLoggingIn && header.value == 1) client.acked = true;
        break;
      case UdpHeader::kData:
        sendPacket(client, from, UdpHeader::kAck, header.sessionId, header.value);
        if (client.stage == kLoggingIn) client.answered = true;
        if (client.stage == kReady) {
          countRound(client, packet + UdpHeader::kSize, length - UdpHeader::kSize);
        }
        break;
      case UdpHeader::kError:
        if (client.stage < kReady) fail(client);
        return;
      default:
        return;
    }
    if (client.stage == kLoggingIn && client.acked && client.answered) client.stage = kReady;
  }

  // The first message of the current round that this client has: its delay. A message of a
  // round the client had before is counted as a duplicate.
  void countRound(Client& client, const uint8_t* payload, size_t length) {
    const int64_t now = monotonicNanoseconds();
    if (length < 3 || payload[2] != '@') return;
    char* end = nullptr;
    const auto round =
        static_cast<uint32_t>(std::strtoul(reinterpret_cast<const char*>(payload) + 3, &end, 10));
    if (round <= client.lastRound) {
      ++duplicates_;
    } else if (round == round_) {
      client.lastRound = round_;
      delays_.push_back(now - std::atoll(end));
      ++received_;
    }
  }

  // Handles datagrams as they arrive until done() (asked after every pass) or the deadline.
  void serve(Clock::time_point deadline, const std::function<bool()>& done) {
    epoll_event events[1024];
    uint8_t packet[2048];
    while (!done() && Clock::now() < deadline) {
      const int ready = ::epoll_wait(epollFd_, events, 1024, 100);
      for (int i = 0; i < ready; ++i) {
        Client& client = clients_[events[i].data.u32];
        for (;;) {
          sockaddr_in from{};
          socklen_t fromLength = sizeof from;
          const ssize_t n = ::recvfrom(client.fd, packet, sizeof packet, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (n <= 0) break;
          handle(client, packet, static_cast<size_t>(n), from);
        }
      }
    }
  }

  int epollFd_ = -1;
  sockaddr_in server_{};
  std::vector<Client> clients_;
  uint32_t round_ = 0;
  int64_t received_ = 0;
  int64_t duplicates_ = 0;
  std::vector<int64_t> delays_;  // nanoseconds, one per delivered message
};

void clientsMain(int channel) {
  Clients clients;
  Command command;
  while (readRecord(channel, command)) {
    bool sent = true;
    switch (command.load) {
      case Load::kOpen:
        sent = writeRecord(channel, clients.open(command.port)) &&
               writeArray(channel, clients.ports());
        break;
      case Load::kRound:
        sent = writeRecord(channel, clients.round(command.round));
        break;
      case Load::kDelays:
        sent = writeArray(channel, clients.takeDelays());
        break;
      case Load::kQuit:
        return;
    }
    if (!sent) return;
  }
}

// The parent's end of every client process.
class ClientProcesses {
 public:
  ClientProcesses() {
    for (int i = 0; i < kProcesses; ++i)
      children_.push_back(std::make_unique<LoadChild>(clientsMain));
  }

  void start(Load load, uint16_t port = 0, uint32_t round = 0) {
    for (auto& child : children_) {
      if (!writeRecord(child->channel(), Command{load, port, round})) lost();
    }
  }
  // One result of each process: times and CPU of each, counts summed.
  std::vector<Result> finish() {
    std::vector<Result> results;
    for (auto& child : children_) {
      Result result{};
      if (!readRecord(child->channel(), result)) lost();
      results.push_back(result);
    }
    return results;
  }
  template <class T>
  std::vector<T> collect() {
    std::vector<T> all;
    for (auto& child : children_) {
      if (!readArray(child->channel(), all)) lost();
    }
    return all;
  }

 private:
  [[noreturn]] static void lost() {
    std::fprintf(stderr, "a client process is gone\n");
    std::exit(1);
  }
  std::vector<std::unique_ptr<LoadChild>> children_;
};

// ---------------------------------------------------------------------------------------------
// The sending sides.

// The baseline: one socket and one thread, sendto to every client in turn.
class SendtoLoop {
 public:
  explicit SendtoLoop(const std::vector<uint16_t>& ports) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bytes = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    for (uint16_t port : ports) {
      if (port != 0) clients_.push_back(loopback::address(port));
    }
  }
  ~SendtoLoop() { ::close(fd_); }
  SendtoLoop(const SendtoLoop&) = delete;
  SendtoLoop& operator=(const SendtoLoop&) = delete;

  // The datagram the server would send: the header, then the message with its stamps.
  void broadcast(const std::string& text) {
    BenchText message(text);
    const int32_t size = message.getWireSize();
    std::vector<uint8_t> packet(UdpHeader::kSize + static_cast<size_t>(size));
    UdpHeader header;
    header.length = static_cast<uint16_t>(packet.size());
    header.value = 1;
    header.write(packet.data());
    message.serializeWithStamps(packet.data() + UdpHeader::kSize, size);
    for (const sockaddr_in& client : clients_) {
      ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&client),
               sizeof client);
    }
  }

 private:
  int fd_;
  std::vector<sockaddr_in> clients_;
};

struct Figure {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  int64_t failures = 0;
  int64_t duplicates = 0;
  double serverCores = 0;    // CPU seconds of this process per second of the rounds
  double busiestClient = 0;  // the busiest client process's share of the rounds' time
  double meanClient = 0;
};

uint32_t nextRound = 0;  // unique over the run, so that a late datagram never counts again

// Rounds of one message to every client; the time of each runs from the start of its broadcast
// until every client has it.
Figure measureRounds(ClientProcesses& clients,
                     const std::function<void(const std::string&)>& broadcast) {
  Figure figure;
  double seconds = 0;
  int64_t delivered = 0;
  std::vector<double> clientCpu(kProcesses, 0);
  const double serverCpu = cpuSeconds();
  for (int round = 0; round < kRounds; ++round) {
    clients.start(Load::kRound, 0, ++nextRound);
    const auto start = Clock::now();
    broadcast(messageText(nextRound, monotonicNanoseconds()));
    std::vector<Result> results = clients.finish();
    seconds += secondsSince(start);
    for (size_t i = 0; i < results.size(); ++i) {
      delivered += results[i].count;
      figure.failures += results[i].failures;
      figure.duplicates += results[i].duplicates;
      clientCpu[i] += results[i].cpuSeconds;
    }
  }
  figure.serverCores = (cpuSeconds() - serverCpu) / seconds;
  for (double cpu : clientCpu) {
    figure.busiestClient = std::max(figure.busiestClient, cpu / seconds);
    figure.meanClient += cpu / seconds / kProcesses;
  }
  clients.start(Load::kDelays);
  std::vector<int64_t> delays = clients.collect<int64_t>();
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    figure.p50Micros = delays[delays.size() / 2] / 1000.0;
    figure.p99Micros = delays[delays.size() * 99 / 100] / 1000.0;
  }
  figure.perSecond = static_cast<double>(delivered) / seconds;
  return figure;
}

void printFigure(const char* name, const Figure& figure) {
  std::printf(
      "  %-8s %10.0f msg/s   p50 %8.0f us   p99 %8.0f us   server %4.2f cores   "
      "clients busiest %3.0f%% mean %3.0f%%",
      name, figure.perSecond, figure.p50Micros, figure.p99Micros, figure.serverCores,
      figure.busiestClient * 100, figure.meanClient * 100);
  if (figure.failures > 0) std::printf("   failures %lld", static_cast<long long>(figure.failures));
  if (figure.duplicates > 0)
    std::printf("   duplicates %lld", static_cast<long long>(figure.duplicates));
  std::printf("\n");
}

// A figure counts only when the sending side, not the clients, held the rate back.
void printLimit(const char* name, const char* sender, const Figure& figure) {
  if (figure.busiestClient >= kBusy) {
    std::printf("  %s: a client process was busy %.0f%% of the time: the clients were the limit\n",
                name, figure.busiestClient * 100);
  } else {
    std::printf("  %s: the busiest client process was busy %.0f%% of the time: %s was the limit\n",
                name, figure.busiestClient * 100, sender);
  }
}

}  // namespace

int main() {
  raiseDescriptorLimit(kPerProcess);
  ::signal(SIGPIPE, SIG_IGN);
  ClientProcesses clients;
  BenchDirectory directory;
  setTraceDirectory(directory.path());
  {
    BenchServer server(directory.path());
    const auto opening = Clock::now();
    clients.start(Load::kOpen, server.port());
    int64_t opened = 0, failed = 0;
    for (const Result& result : clients.finish()) {
      opened += result.count;
      failed += result.failures;
    }
    SendtoLoop baseline(clients.collect<uint16_t>());
    std::printf("%lld UDP sessions opened and logged in by %d client processes in %.1f s",
                static_cast<long long>(opened), kProcesses, secondsSince(opening));
    if (failed > 0) std::printf(" (%lld failed)", static_cast<long long>(failed));
    std::printf("\n");

    Figure sendto, vessik;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      // Alternating which goes first, so that a drift of the machine favours neither; the best
      // rate of each, with the delays and CPU of that run.
      auto measureSendto = [&] {
        return measureRounds(clients, [&](const std::string& text) { baseline.broadcast(text); });
      };
      auto measureVessik = [&] {
        return measureRounds(
            clients, [&](const std::string& text) { server.broadcast(new BenchText(text)); });
      };
      Figure s, v;
      if (repeat % 2 == 0) {
        s = measureSendto();
        v = measureVessik();
      } else {
        v = measureVessik();
        s = measureSendto();
      }
      const int64_t sendtoFailures = sendto.failures + s.failures;
      const int64_t vessikFailures = vessik.failures + v.failures;
      if (s.perSecond > sendto.perSecond) sendto = s;
      if (v.perSecond > vessik.perSecond) vessik = v;
      sendto.failures = sendtoFailures;
      vessik.failures = vessikFailures;
    }
    std::printf(
        "broadcast to %lld UDP sessions, %d-byte datagrams, each acknowledged, %d rounds "
        "(best of %d):\n",
        static_cast<long long>(opened),
        static_cast<int>(UdpHeader::kSize) + BenchText(messageText(0, 0)).getWireSize(), kRounds,
        kRepeats);
    printFigure("sendto", sendto);
    printFigure("vessik", vessik);
    std::printf("  ratio    %10.2f   (target: at least 0.50)\n",
                vessik.perSecond / sendto.perSecond);
    printLimit("sendto", "the sendto loop", sendto);
    printLimit("vessik", "the server", vessik);
    std::fflush(stdout);
  }
  clients.start(Load::kQuit);
  return 0;
}
