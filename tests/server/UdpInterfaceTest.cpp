// UDP viewers over loopback: the header checks, session requests and replies, error packets,
// keep-alives, which packets move a session, logins and acknowledgement numbering, the cap on
// sessions that have not logged in, the purge, and the communication thread's UDP side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/Loopback.h"
#include "tests/server/UdpTestSupport.h"

namespace {

using namespace udptest;

std::string withLength(std::string datagram, uint32_t length) {
  datagram[4] = static_cast<char>(length >> 8);
  datagram[5] = static_cast<char>(length);
  return datagram;
}

std::string withField(std::string datagram, size_t at, uint32_t value) {
  datagram[at] = static_cast<char>(value >> 8);
  datagram[at + 1] = static_cast<char>(value);
  return datagram;
}

struct DatagramCase {
  const char* name;
  std::string bytes;
  bool answered;  // with a session reply
};

TEST_F(UdpTest, DatagramsWithABadHeaderOrOfOtherTypesAreDroppedWithNoReply) {
  const std::string request = packet(kRequest, 0, 0);
  const std::string big(8192 - 16, 'x');
  const DatagramCase cases[] = {
      {"wrong magic", withField(request, 0, 0x4B59), false},
      {"wrong version 3", withField(request, 2, 3), false},
      {"wrong version 5", withField(request, 2, 5), false},
      {"length 16 but 17 bytes", request + "x", false},
      {"length 17 but 16 bytes", withLength(request, 17), false},
      {"15 bytes", request.substr(0, 15), false},
      {"length 0", withLength(request, 0), false},
      {"type 10", withField(request, 6, 10), false},
      {"type 65535", withField(request, 6, 0xFFFF), false},
      {"type 5", withField(request, 6, 5), false},
      {"type 9", withField(request, 6, kKeepAliveReply), false},
      {"type 7", withField(request, 6, kReply), false},
      {"type 2", withField(request, 6, kError), false},
      {"data without a payload", packet(kData, 12345, 1), false},
      {"data that does not decode", packet(kData, 12345, 1, "\xff\xff\x01"), false},
      {"acknowledgement of an unknown session", packet(kAck, 12345, 1), false},
      {"keep-alive of an unknown session", packet(kKeepAlive, 12345, 0), false},
      // Longer than a receive: read short, it would pass as a request of 8192 bytes.
      {"8193 bytes, length 8192", withLength(packet(kRequest, 0, 0, big + "y"), 8192), false},
      {"a request of 8192 bytes", packet(kRequest, 0, 0, big), true},
      {"a plain request", request, true},
  };
  Client client;
  int answers = 0;
  for (const DatagramCase& row : cases) {
    client.send(port_, row.bytes);
    answers += row.answered;
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < answers; ++i) {
    std::optional<Received> reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type(), kReply);
    ids.push_back(reply->sessionId());
  }
  EXPECT_TRUE(client.quiet(200));
  EXPECT_EQ(udp_->countSessions(), answers);
  EXPECT_NE(ids.front(), ids.back());
}

TEST_F(UdpTest, EachSessionRequestGetsANewIdAndTheRedirectAddress) {
  Client client;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    client.send(port_, packet(kRequest, 0xDEADBEEF, 77));
    std::optional<Received> reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes.substr(0, 8), std::string("\x4B\x58\x00\x04\x00\x10\x00\x07", 8));
    EXPECT_EQ(reply->bytes.substr(12), "\x0A\x01\x02\x03");  // 10.1.2.3, in order
    EXPECT_NE(reply->sessionId(), 0u);
    EXPECT_NE(reply->sessionId(), 0xDEADBEEFu);
    ids.push_back(reply->sessionId());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(udp_->countSessions(), 2);
  EXPECT_EQ(udp_->countPartialSessions(), 2);
}

TEST_F(UdpTest, DataForAnUnknownSessionGetsErrorCode2WithItsId) {
  Client client;
  client.send(port_, packet(kData, 12345, 1, loginPayload(42)));
  std::optional<Received> error = client.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->bytes, std::string("\x4B\x58\x00\x04\x00\x10\x00\x02"
                                      "\x00\x00\x30\x39\x00\x02\x00\x00",
                                      16));
  EXPECT_EQ(users(), 0);
}

TEST_F(UdpTest, AKeepAliveIsAnsweredWithItsSessionIdAndZeroes) {
  Client client;
  const uint32_t id = openSession(client);
  client.send(port_, packet(kKeepAlive, id, 0x12345678));
  std::optional<Received> reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->wellFormed());
  EXPECT_EQ(reply->bytes.size(), 16u);
  EXPECT_EQ(reply->type(), kKeepAliveReply);
  EXPECT_EQ(reply->sessionId(), id);
  EXPECT_EQ(reply->value(), 0u);
}

// The server's messages go to whoever last sent a packet with the session's id: a keep-alive,
// an acknowledgement or a data packet. Nothing else moves the session. Each step is followed by
// a transmission of the message in flight (a resend at its timeout, the next message after a
// give-up, or the next message the acknowledgement lets out), which shows where the peer is.
TEST_F(UdpTest, OnlyPacketsWithTheSessionsIdMoveItsPeer) {
  Client clients[4];
  const uint32_t id = openSession(clients[0]);
  for (int i = 0; i < 4; ++i) {
    session(id)->sendMessage(MessagePtr(MessageFactory().create(OVMessage::kText)).get());
  }
  std::optional<Received> first = clients[0].receiveType(kData);
  ASSERT_TRUE(first.has_value());
  uint32_t inFlight = first->value();
  size_t transmissions = 1;  // of the message in flight
  struct Step {
    const char* name;
    int from;
    std::string datagram;  // empty: the acknowledgement of the message in flight
    bool answered;
    int receiver;
  };
  const Step steps[] = {
      {"keep-alive with the id", 1, packet(kKeepAlive, id, 0), true, 1},
      {"keep-alive with another id", 2, packet(kKeepAlive, id ^ 1, 0), false, 1},
      {"acknowledgement with another id", 2, packet(kAck, id ^ 1, 0), false, 1},
      {"data with the id that does not decode", 2, packet(kData, id, 9, "\xff\xff"), false, 1},
      {"data with another id", 2, packet(kData, id ^ 1, 9, incrementPayload(1)), true, 1},
      {"session request", 2, packet(kRequest, id, 0), true, 1},
      {"acknowledgement with the id", 3, "", false, 3},
      {"data with the id", 2, packet(kData, id, 2, incrementPayload(1)), true, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const bool acknowledges = step.datagram.empty();
    clients[step.from].send(port_, acknowledges ? packet(kAck, id, inFlight) : step.datagram);
    if (step.answered) {
      ASSERT_TRUE(clients[step.from].receive().has_value());
    } else if (!acknowledges) {
      EXPECT_TRUE(clients[step.from].quiet());
    }
    if (acknowledges) {
      transmissions = 0;
    } else {
      advance(kTimeouts[transmissions - 1]);
      maintain();
      if (transmissions == std::size(kTimeouts)) transmissions = 0;  // given up for the next
    }
    ++transmissions;
    std::optional<Received> data = clients[step.receiver].receiveType(kData);
    ASSERT_TRUE(data.has_value());
    inFlight = data->value();
    for (int other = 0; other < 4; ++other) {
      if (other != step.receiver) {
        EXPECT_TRUE(clients[other].quiet(20)) << other;
      }
    }
  }
}

TEST_F(UdpTest, ALoginReachesTheEventAndItsResponseComesAsADataPacketWithStamps) {
  Client client;
  const uint32_t id = openSession(client);
  client.send(port_, packet(kData, id, 1, loginPayload(42)));
  std::optional<Received> ack = client.receiveType(kAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->bytes.size(), 16u);
  EXPECT_EQ(ack->sessionId(), id);
  EXPECT_EQ(ack->value(), 1u);

  std::optional<Received> response = client.receiveType(kData);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->wellFormed());
  EXPECT_EQ(response->sessionId(), id);
  EXPECT_EQ(response->value(), 1u);
  MessagePtr decoded(MessageFactory().createFromBuffer(
      reinterpret_cast<const uint8_t*>(response->payload().data()),
      static_cast<int32_t>(response->payload().size())));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->getType(), OVMessage::kLoginResponse);
  // The payload is the message and its two stamps, nothing more.
  EXPECT_EQ(response->payload().size(), static_cast<size_t>(decoded->getWireSize()));
  EXPECT_NE(response->payload().find("welcome"), std::string::npos);
  EXPECT_EQ(users(), 1);
  EXPECT_TRUE(waitUntil([&] { return udp_->countPartialSessions() == 0; }));
}

// Every data packet is acknowledged with its own number; only numbers above the highest seen
// reach the event, each once.
TEST_F(UdpTest, DataPacketsAreAcknowledgedAndOnlyNewNumbersAreHandedOn) {
  Client client;
  const uint32_t id = loggedIn(client);
  struct Packet {
    uint32_t sequence;
    bool handed;
  };
  const Packet packets[] = {{2, true},  {2, false}, {0, false},         {1, false}, {5, true},
                            {4, false}, {6, true},  {0xFFFFFFFF, true}, {7, false}, {0, false}};
  int32_t points = 0;
  for (const Packet& row : packets) {
    SCOPED_TRACE(row.sequence);
    client.send(port_, packet(kData, id, row.sequence, incrementPayload(10)));
    std::optional<Received> ack = client.receive();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type(), kAck);
    EXPECT_EQ(ack->value(), row.sequence);
    if (row.handed) points += 10;
    // A handed message reaches the event after its acknowledgement went out.
    EXPECT_TRUE(waitUntil([&] { return firstUserPoints() == points; }));
  }
  EXPECT_EQ(firstUserPoints(), 40);
}

// Broadcasts go out on the I/O workers; a client still gets them, and a message sent to its
// session alone between them, in the order they were made, one number after another.
TEST_F(UdpTest, BroadcastsAndASessionsOwnMessageArriveInTheOrderTheyWereMade) {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>());
    ids.push_back(loggedIn(*clients.back()));
  }
  constexpr uint16_t kMessages = 6;
  UdpSessionPtr first = session(ids[0]);
  ASSERT_NE(first, nullptr);
  for (uint16_t i = 1; i <= kMessages; ++i) {
    MessagePtr text(MessageFactory().create(OVMessage::kText));
    MessagePtr copy(text->clone());
    copy->setStamps(i, 0);
    udp_->broadcast(copy.get(), 42);
    if (i == kMessages / 2) {
      MessagePtr single(text->clone());
      single->setStamps(100, 0);
      first->sendMessage(single.get());
    }
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    std::vector<uint32_t> stamps;
    uint32_t expectedNumber = 2;  // the login response was 1
    while (stamps.size() < kMessages + (c == 0 ? 1u : 0u)) {
      std::optional<Received> data = clients[c]->receiveType(kData);
      ASSERT_TRUE(data.has_value());
      ASSERT_EQ(data->value(), expectedNumber++) << "one in flight at a time, never resent";
      const std::string payload = data->payload();
      ASSERT_GE(payload.size(), 4u);
      stamps.push_back((static_cast<uint8_t>(payload[payload.size() - 4]) << 8) |
                       static_cast<uint8_t>(payload[payload.size() - 3]));
      clients[c]->send(port_, packet(kAck, ids[c], data->value()));
    }
    std::vector<uint32_t> expected = {1, 2, 3, 4, 5, 6};
    if (c == 0) expected.insert(expected.begin() + kMessages / 2, 100);
    EXPECT_EQ(stamps, expected) << "client " << c;
  }
}

TEST_F(UdpTest, AMessageNoEventTakesGetsErrorCode1AndItsNumberIsUsedUp) {
  Client client;
  const uint32_t id = openSession(client);
  client.send(port_, packet(kData, id, 1, incrementPayload(10)));  // not logged in
  std::optional<Received> error = client.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type(), kError);
  EXPECT_EQ(error->sessionId(), id);
  EXPECT_EQ(error->value(), 0x00010000u);  // code 1, then two zero bytes
  EXPECT_TRUE(client.quiet());             // and no acknowledgement
  client.send(port_, packet(kData, id, 1, incrementPayload(10)));
  std::optional<Received> ack = client.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type(), kAck);
  EXPECT_EQ(ack->value(), 1u);

  // A login for a block that does not run: refused, and the session is gone after it.
  client.send(port_, packet(kData, id, 2, loginPayload(99)));
  error = client.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type(), kError);
  EXPECT_EQ(error->value(), 0x00010000u);
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
  client.send(port_, packet(kData, id, 3, loginPayload(42)));
  error = client.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->value(), 0x00020000u);
}

TEST_F(UdpTest, AClientsLogoutEndsItsUserAndRemovesTheSession) {
  Client client;
  const uint32_t id = loggedIn(client);
  ASSERT_EQ(users(), 1);
  client.send(port_, packet(kData, id, 2, wire(*MessagePtr(MessageFactory().create(19)))));
  std::optional<Received> ack = client.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->value(), 2u);
  EXPECT_TRUE(waitUntil([&] { return users() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
  client.send(port_, packet(kKeepAlive, id, 0));
  EXPECT_TRUE(client.quiet(100));
}

TEST_F(UdpTest, PastTheCapOnSessionsNotLoggedInRequestsGetNoReplyAndOneTraceLine) {
  TempTraceDir trace;
  Client client;
  const uint32_t first = openSession(client);
  constexpr int kBurst = 512;
  for (int opened = 1; opened < UdpInterface::kMaxPartialSessions;) {
    const int burst = std::min(kBurst, UdpInterface::kMaxPartialSessions - opened);
    for (int i = 0; i < burst; ++i) client.send(port_, packet(kRequest, 0, 0));
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(client.receiveType(kReply).has_value());
    opened += burst;
  }
  ASSERT_EQ(udp_->countPartialSessions(), UdpInterface::kMaxPartialSessions);
  for (int i = 0; i < 5; ++i) client.send(port_, packet(kRequest, 0, 0));
  EXPECT_TRUE(client.quiet(200));
  EXPECT_EQ(udp_->countSessions(), UdpInterface::kMaxPartialSessions);
  int lines = 0;
  for (const std::string& line : trace.traceLines()) {
    lines +=
        line.find("have not logged in yet: session requests get no reply") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);

  // A login makes room again.
  client.send(port_, packet(kData, first, 1, loginPayload(42)));
  ASSERT_TRUE(client.receiveType(kAck).has_value());
  ASSERT_TRUE(waitUntil(
      [&] { return udp_->countPartialSessions() == UdpInterface::kMaxPartialSessions - 1; }));
  client.send(port_, packet(kRequest, 0, 0));
  EXPECT_TRUE(client.receiveType(kReply).has_value());
}

// A session that has not logged in goes at the first purge at which it is more than 30000 ms
// old; purges run at least 30000 ms apart, counted from the bind.
TEST_F(UdpTest, SessionsThatNeverLogInArePurgedAndOthersStay) {
  Client early, member, late;
  const uint32_t earlyId = openSession(early);
  const uint32_t memberId = loggedIn(member);
  advance(30000);
  maintain();  // a purge, at which the early one is exactly 30000 ms old
  advance(1);
  maintain();  // too soon after the last purge
  const uint32_t lateId = openSession(late);
  EXPECT_EQ(udp_->countSessions(), 3);
  advance(29999);
  maintain();
  EXPECT_EQ(udp_->countSessions(), 2);
  EXPECT_EQ(udp_->countPartialSessions(), 1);

  early.send(port_, packet(kKeepAlive, earlyId, 0));
  EXPECT_TRUE(early.quiet(100));
  early.send(port_, packet(kData, earlyId, 1, loginPayload(42)));
  std::optional<Received> error = early.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->value(), 0x00020000u);
  for (const auto& [client, id] : {std::pair{&member, memberId}, std::pair{&late, lateId}}) {
    client->send(port_, packet(kKeepAlive, id, 0));
    EXPECT_TRUE(client->receiveType(kKeepAliveReply).has_value());
  }
  advance(30000);
  maintain();
  EXPECT_EQ(udp_->countSessions(), 1);  // the logged-in one
  EXPECT_EQ(users(), 1);
}

// The communication thread opens its UDP interface beside the TCP listener, on its port, and
// broadcasts reach the UDP viewers of the event and no others.
class CommThreadUdpTest : public UdpServerTest {};

// A port free for both TCP and UDP on 127.0.0.1 a moment ago: other programs hold UDP ports that
// the system may hand out for TCP.
uint16_t portFreeForBoth() {
  for (;;) {
    uint16_t port = 0;
    const int tcp = loopback::listenOn(&port);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback::address(port);
    const bool free = ::bind(udp, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(udp);
    ::close(tcp);
    if (free) return port;
  }
}

TEST_F(CommThreadUdpTest, TheUdpInterfaceSharesTheListenersPortAndHearsBroadcasts) {
  const uint16_t port = portFreeForBoth();
  ASSERT_TRUE(comm_->addInterface("127.0.0.1", "10.9.8.7", port));
  EXPECT_EQ(comm_->getListeningPort(), port);
  EXPECT_EQ(comm_->getUdpPort(), port);
  EventLogic* other = startEvent(
      "<block block-id='43' block-name='Other'><playtimes><playtime playtime-id='1' "
      "event-id='2'/></playtimes></block>");
  ASSERT_NE(other, nullptr);

  Client viewer, outsider;
  std::vector<uint32_t> ids;
  for (const auto& [client, block] : {std::pair{&viewer, 42}, std::pair{&outsider, 43}}) {
    client->send(port, packet(kRequest, 0, 0));
    std::optional<Received> reply = client->receiveType(kReply);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes.substr(12), "\x0A\x09\x08\x07");
    ids.push_back(reply->sessionId());
    client->send(port, packet(kData, ids.back(), 1, loginPayload(block)));
    std::optional<Received> response = client->receiveType(kData);
    ASSERT_TRUE(response.has_value());
    client->send(port, packet(kAck, ids.back(), 1));
  }
  event_->publishContent(ContentIdentifier(OVMessage::kText, 8), 0);
  std::optional<Received> content = viewer.receiveType(kData);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->value(), 2u);
  EXPECT_EQ(content->messageType(), OVMessage::kText);
  EXPECT_NE(content->payload().find("clip text"), std::string::npos);
  viewer.send(port, packet(kAck, ids[0], 2));
  EXPECT_TRUE(outsider.quiet(200));
}

// Viewers that log in or not, acknowledge or not, send garbage, keep alive and log out, while
// broadcasts go to all: the sanitizer builds check that no session is used after it is gone,
// freed twice or left behind.
TEST_F(UdpTest, ViewersComingAndGoingEveryWhichWayNeverBreakTheServer) {
  constexpr int kThreads = 4;
  constexpr int kViewersEach = 25;
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    while (!done) {
      MessagePtr text(MessageFactory().create(OVMessage::kText));
      MessagePtr copy(text->clone());
      udp_->broadcast(copy.get(), 42);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> crowd;
  for (int t = 0; t < kThreads; ++t) {
    crowd.emplace_back([&, t] {
      for (int i = 0; i < kViewersEach; ++i) {
        Client client;
        client.send(port_, packet(kRequest, 0, 0));
        std::optional<Received> reply = client.receiveType(kReply, 2000);
        if (!reply.has_value()) continue;
        const uint32_t id = reply->sessionId();
        const int kind = (t * kViewersEach + i) % 4;
        if (kind == 0) continue;  // never logs in
        client.send(port_, packet(kData, id, 1, loginPayload(42)));
        client.send(port_, packet(kData, id, 1, "garbage"));
        client.send(port_, packet(kKeepAlive, id, 0));
        for (uint32_t seq = 2; seq < 6; ++seq) {
          client.send(port_, packet(kData, id, seq, incrementPayload(1)));
          std::optional<Received> data = client.receiveType(kData, 50);
          if (data.has_value() && kind != 1) client.send(port_, packet(kAck, id, data->value()));
        }
        if (kind == 3) {
          client.send(port_, packet(kData, id, 9, wire(*MessagePtr(MessageFactory().create(19)))));
          client.receiveType(kAck, 200);
        }
      }
    });
  }
  for (std::thread& viewer : crowd) viewer.join();
  done = true;
  broadcaster.join();
  Client last;
  EXPECT_NE(openSession(last), 0u);
}

}  // namespace
