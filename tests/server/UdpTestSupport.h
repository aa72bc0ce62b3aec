// Helpers of the UDP viewer tests: a raw UDP client on a loopback address that writes and reads
// packets byte by byte, a clock the test moves, and a fixture with a running event and a UDP
// interface on the communication thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "messaging/IncrementPointsMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/MessageFactory.h"
#include "server/access/ClientAccess.h"
#include "server/access/CommThread.h"
#include "server/access/UdpInterface.h"
#include "tests/server/EventTestSupport.h"

namespace udptest {

// The first timeout and the four resends' timeouts of a message at the estimate 2000.
constexpr uint32_t kTimeouts[] = {2000, 2500, 3125, 3906, 4882};

constexpr uint16_t kData = 0, kAck = 1, kError = 2, kRequest = 6, kReply = 7, kKeepAlive = 8,
                   kKeepAliveReply = 9;

// Viewers send from 127.0.0.1; a stranger's socket on another loopback address stands for
// another host.
constexpr uint32_t kViewerHost = INADDR_LOOPBACK;
constexpr uint32_t kStrangerHost = INADDR_LOOPBACK + 1;  // 127.0.0.2

inline void put16(std::string& out, uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}
inline void put32(std::string& out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value);
}
inline uint32_t get16(const std::string& bytes, size_t at) {
  return (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
}
inline uint32_t get32(const std::string& bytes, size_t at) {
  return (get16(bytes, at) << 16) | get16(bytes, at + 2);
}

// A datagram as a client writes it: the header, written here by hand, then the payload.
inline std::string packet(uint16_t type, uint32_t sessionId, uint32_t value,
                          const std::string& payload = "") {
  std::string bytes;
  put16(bytes, 0x4B58);
  put16(bytes, 4);
  put16(bytes, static_cast<uint32_t>(16 + payload.size()));
  put16(bytes, type);
  put32(bytes, sessionId);
  put32(bytes, value);
  return bytes + payload;
}

// A packet the server sent, field by field.
struct Received {
  std::string bytes;
  uint32_t type() const { return get16(bytes, 6); }
  uint32_t sessionId() const { return get32(bytes, 8); }
  uint32_t value() const { return get32(bytes, 12); }
  std::string payload() const { return bytes.substr(16); }
  // The type of the message a data packet carries.
  int32_t messageType() const { return static_cast<int32_t>(get16(bytes, 16)); }
  // The header is whole and its length is the datagram's.
  bool wellFormed() const {
    return bytes.size() >= 16 && get16(bytes, 0) == 0x4B58 && get16(bytes, 2) == 4 &&
           get16(bytes, 4) == bytes.size();
  }
};

// The binary form of a message with its stamps, as a client sends it.
inline std::string wire(OVMessage& message) {
  std::string bytes(static_cast<size_t>(message.getWireSize()), '\0');
  message.writeWithStamps(reinterpret_cast<uint8_t*>(bytes.data()),
                          static_cast<int32_t>(bytes.size()));
  return bytes;
}
inline std::string loginPayload(int32_t blockId, const char* name = "ann") {
  LoginMessage login;
  login.set(name, "", "", "", "", "", "", "", "", "", 0, blockId);
  return wire(login);
}
inline std::string incrementPayload(int32_t points) {
  IncrementPointsMessage increment;
  increment.set(points, 1);
  return wire(increment);
}

// One client socket on a loopback address (host order); every wait is bounded.
class Client {
 public:
  explicit Client(uint32_t host = kViewerHost)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(host);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The socket's own port, host order.
  uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  void send(uint16_t port, const std::string& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  // The next datagram within the limit.
  std::optional<Received> receive(int limitMs = 5000) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, limitMs) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return Received{std::string(buffer, static_cast<size_t>(n))};
  }
  // The next datagram of the type, skipping others; nothing when none comes within the limit.
  std::optional<Received> receiveType(uint32_t type, int limitMs = 5000) const {
    for (;;) {
      std::optional<Received> next = receive(limitMs);
      if (!next.has_value() || next->type() == type) return next;
    }
  }
  // Nothing arrives for the time. The server's sends on loopback are in the socket before the
  // call that made them returns, so a short time suffices after a synchronous step.
  bool quiet(int ms = 50) const { return !receive(ms).has_value(); }

 private:
  int fd_;
};

// The clock the test interface reads; tests move it by hand.
inline std::atomic<uint32_t> fakeNow{0};
inline uint32_t fakeTicks() { return fakeNow.load(); }

// A running block 42 and a running communication thread.
class UdpServerTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kScoringBlock);
    ASSERT_NE(event_, nullptr);
    comm_ = CommThread::instance();
    ASSERT_TRUE(comm_->create());
    ASSERT_EQ(comm_->start(), 0);
  }
  // The server's order: the events end first, then the client layer.
  void TearDown() override {
    EventRegistry::release();
    ClientAccess::stop();
    EventTest::TearDown();
  }
  int32_t users() {
    return onEvent<int32_t>(event_, [&] { return event_->userCount(); });
  }

  EventLogic* event_ = nullptr;
  CommThread* comm_ = nullptr;
};

// Besides, a UDP interface on 127.0.0.1 that reads the test's clock, added to the communication
// thread (whose reactor runs its maintenance and removals, and whose workers its datagrams and
// its broadcasts), with session replies carrying 10.1.2.3.
class UdpTest : public UdpServerTest {
 protected:
  static constexpr uint32_t kRedirect = 0x0A010203;

  void SetUp() override {
    fakeNow = startTick();
    UdpServerTest::SetUp();
    udp_ = new UdpInterface(comm_, fakeTicks, comm_);
    ASSERT_TRUE(udp_->bind(htonl(INADDR_LOOPBACK), 0, htonl(kRedirect)));
    comm_->addEndpoint(udp_);
    port_ = udp_->getLocalPort();
  }
  void TearDown() override {
    EventRegistry::release();
    if (udp_ != nullptr) {
      udp_->close();
      EXPECT_TRUE(udp_->waitForClose());
      delete udp_;
    }
    UdpServerTest::TearDown();
  }
  virtual uint32_t startTick() const { return 1000000; }

  // A new session's id, its reply read.
  uint32_t openSession(const Client& client) {
    client.send(port_, packet(kRequest, 0, 0));
    std::optional<Received> reply = client.receiveType(kReply);
    EXPECT_TRUE(reply.has_value());
    return reply.has_value() ? reply->sessionId() : 0;
  }
  // A session logged in to block 42 with data packet 1, the login response acknowledged.
  uint32_t loggedIn(const Client& client, const char* name = "ann") {
    const uint32_t id = openSession(client);
    client.send(port_, packet(kData, id, 1, loginPayload(42, name)));
    std::optional<Received> response = client.receiveType(kData);
    EXPECT_TRUE(response.has_value() && response->messageType() == OVMessage::kLoginResponse);
    client.send(port_, packet(kAck, id, 1));
    return id;
  }
  // One pass of the maintenance at the clock's time, on the communication thread's reactor.
  void maintain() {
    runOnReactor(*comm_, [&] { udp_->runMaintenance(); });
  }
  void advance(uint32_t ms) { fakeNow += ms; }
  UdpSessionPtr session(uint32_t id) { return udp_->getUdpSession(static_cast<int32_t>(id)); }
  int32_t firstUserPoints() {
    return onEvent<int32_t>(event_, [&] {
      UserData* user = event_->findUser((2u << 20) | 1);
      return user != nullptr ? user->getPoints(0) : -1;
    });
  }

  UdpInterface* udp_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace udptest
