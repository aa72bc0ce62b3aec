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

// Whether the session answers a keep-alive from the client within the limit.
bool answersKeepAlive(const Client& client, uint16_t port, uint32_t id, int limitMs = 5000) {
  client.send(port, packet(kKeepAlive, id, 0));
  for (;;) {
    std::optional<Received> reply = client.receiveType(kKeepAliveReply, limitMs);
    if (!reply.has_value()) return false;
    if (reply->sessionId() == id) return true;
  }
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

// The server's messages go to the port that last sent a packet with the session's id from the
// client's address, as a NAT's new mapping would: a keep-alive, an acknowledgement or a data
// packet. Nothing else moves the session, and nothing from another address. Each step is
// followed by a transmission of the message in flight (a resend at its timeout, the next message
// after a give-up, or the next message the acknowledgement lets out), which shows where the peer
// is.
TEST_F(UdpTest, OnlyPacketsWithTheSessionsIdFromItsAddressMoveItsPeer) {
  Client clients[5] = {Client(), Client(), Client(), Client(), Client(kStrangerHost)};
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
      {"keep-alive with the id from another address", 4, packet(kKeepAlive, id, 0), false, 3},
      {"data with the id from another address", 4, packet(kData, id, 9, incrementPayload(1)), true,
       3},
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
    for (int other = 0; other < 5; ++other) {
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
}

// A login for a block that does not run is refused with error code 1 and leaves the session
// waiting for a login, bound to no block: the same packet again is only acknowledged, the
// block's broadcasts pass it by once the block runs, and a login then on the same session is
// taken.
TEST_F(UdpTest, ALoginForABlockThatDoesNotRunLeavesTheSessionForALoginOnceItRuns) {
  Client client, other;
  const uint32_t id = openSession(client);
  const std::string refused = packet(kData, id, 1, loginPayload(99));
  client.send(port_, refused);
  std::optional<Received> error = client.receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type(), kError);
  EXPECT_EQ(error->value(), 0x00010000u);
  EXPECT_TRUE(client.quiet());
  client.send(port_, refused);
  std::optional<Received> ack = client.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type(), kAck);
  EXPECT_EQ(ack->value(), 1u);
  EXPECT_EQ(udp_->countSessions(), 1);
  EXPECT_EQ(udp_->countPartialSessions(), 1);

  EventLogic* late = startEvent(
      "<block block-id='99' block-name='Late'><playtimes><playtime playtime-id='1' "
      "event-id='2'/></playtimes></block>");
  ASSERT_NE(late, nullptr);
  const uint32_t otherId = openSession(other);
  other.send(port_, packet(kData, otherId, 1, loginPayload(99, "bob")));
  std::optional<Received> response = other.receiveType(kData);
  ASSERT_TRUE(response.has_value());
  other.send(port_, packet(kAck, otherId, response->value()));
  udp_->broadcast(MessagePtr(MessageFactory().create(OVMessage::kText)).get(), 99);
  std::optional<Received> content = other.receiveType(kData);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->messageType(), OVMessage::kText);
  EXPECT_TRUE(client.quiet()) << "the refused session heard the block";

  client.send(port_, packet(kData, id, 2, loginPayload(99)));
  ack = client.receiveType(kAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->value(), 2u);
  response = client.receiveType(kData);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->messageType(), OVMessage::kLoginResponse);
  EXPECT_EQ(onEvent<int32_t>(late, [&] { return late->userCount(); }), 2);
  EXPECT_TRUE(waitUntil([&] { return udp_->countPartialSessions() == 0; }));
}

// A stranger on another address that knows a viewer's session id is answered as if the id were
// unknown: it cannot take the viewer's messages, settle them, number past the viewer's packets,
// or log the viewer out.
TEST_F(UdpTest, AStrangerOnAnotherAddressNeitherReceivesAViewersMessagesNorStopsItsLogout) {
  Client viewer, stranger(kStrangerHost);
  const uint32_t id = loggedIn(viewer);
  session(id)->sendMessage(MessagePtr(MessageFactory().create(OVMessage::kText)).get());
  std::optional<Received> sent = viewer.receiveType(kData);
  ASSERT_TRUE(sent.has_value());
  const std::string logout = wire(*MessagePtr(MessageFactory().create(OVMessage::kLogout)));
  struct Probe {
    const char* name;
    std::string datagram;
    bool answered;  // with error code 2, as for an unknown id
  };
  const Probe probes[] = {
      {"keep-alive", packet(kKeepAlive, id, 0), false},
      {"acknowledgement of the message in flight", packet(kAck, id, sent->value()), false},
      {"points numbered 0xFFFFFFFF", packet(kData, id, 0xFFFFFFFF, incrementPayload(10)), true},
      {"logout", packet(kData, id, 2, logout), true},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    stranger.send(port_, probe.datagram);
    if (probe.answered) {
      std::optional<Received> error = stranger.receive();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->bytes, packet(kError, id, 0x00020000u));
    } else {
      EXPECT_TRUE(stranger.quiet());
    }
  }
  // The message is still in flight, and its resend goes to the viewer.
  advance(kTimeouts[0]);
  maintain();
  std::optional<Received> resent = viewer.receiveType(kData);
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->bytes, sent->bytes);
  EXPECT_TRUE(stranger.quiet());
  viewer.send(port_, packet(kAck, id, resent->value()));
  EXPECT_EQ(firstUserPoints(), 0);
  EXPECT_EQ(users(), 1);

  // The viewer's own logout, numbered 2, is handed on.
  viewer.send(port_, packet(kData, id, 2, logout));
  std::optional<Received> ack = viewer.receiveType(kAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->value(), 2u);
  EXPECT_TRUE(waitUntil([&] { return users() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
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

// Datagrams of one client are handled by several workers at once, so a packet sent right behind
// a login may be handled while the login is: it must still reach the event after the login, or
// the event would take it for an unknown user's, end the session and then make a user for the
// login that no packet can reach or end. (The packet behind may also be handled first, and the
// login then counts as an old number: a session without a user, which the purge takes.)
TEST_F(UdpTest, APacketRightBehindALoginNeverReachesTheEventFirst) {
  constexpr int kViewers = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kViewers; ++i) {
    clients.push_back(std::make_unique<Client>());
    const uint32_t id = openSession(*clients.back());
    clients.back()->send(port_, packet(kData, id, 1, loginPayload(42)));
    clients.back()->send(port_, packet(kData, id, 2, incrementPayload(10)));
  }
  for (auto& client : clients) {
    for (int answers = 0; answers < 2;) {
      std::optional<Received> answer = client->receive();
      ASSERT_TRUE(answer.has_value());
      answers += answer->type() == kAck || answer->type() == kError;
    }
  }
  EXPECT_TRUE(waitUntil([&] {
    return users() == udp_->countSessions() - udp_->countPartialSessions();
  })) << users()
      << " users, " << udp_->countSessions() - udp_->countPartialSessions()
      << " logged-in sessions";
}

// Past the cap on sessions waiting for their login, the address that holds the most of them
// gives its oldest up to the new one, with one trace line; a login makes room again.
TEST_F(UdpTest, PastTheCapTheAddressHoldingTheMostGivesItsOldestUpWithOneTraceLine) {
  TempTraceDir trace;
  Client few(kStrangerHost + 1), many(kStrangerHost), viewer;
  const uint32_t fewFirst = openSession(few);
  constexpr int kFew = 3;
  for (int i = 1; i < kFew; ++i) openSession(few);
  // The first few one by one, so that their order is known: the workers may make the sessions
  // of a burst in any order.
  std::vector<uint32_t> manyIds;
  for (int i = 0; i < 3; ++i) manyIds.push_back(openSession(many));
  constexpr int kBurst = 512;
  while (udp_->countPartialSessions() < UdpInterface::kMaxPartialSessions) {
    const int burst =
        std::min<int>(kBurst, UdpInterface::kMaxPartialSessions - udp_->countPartialSessions());
    for (int i = 0; i < burst; ++i) many.send(port_, packet(kRequest, 0, 0));
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(many.receiveType(kReply).has_value());
  }
  ASSERT_EQ(udp_->countSessions(), UdpInterface::kMaxPartialSessions);
  auto answers = [&](const Client& client, uint32_t id) {
    return answersKeepAlive(client, port_, id);
  };
  auto gone = [&](const Client& client, uint32_t id) {
    return !answersKeepAlive(client, port_, id, 200);
  };

  const uint32_t viewerId = openSession(viewer);
  EXPECT_EQ(udp_->countPartialSessions(), UdpInterface::kMaxPartialSessions);
  EXPECT_TRUE(gone(many, manyIds[0])) << "the oldest of the address with the most";
  EXPECT_TRUE(answers(many, manyIds[1]));
  EXPECT_TRUE(answers(few, fewFirst));
  EXPECT_TRUE(answers(viewer, viewerId));
  openSession(viewer);
  EXPECT_TRUE(gone(many, manyIds[1]));
  int lines = 0;
  for (const std::string& line : trace.traceLines()) {
    lines += line.find(
                 "UDP sessions have not logged in yet: the oldest of those from "
                 "127.0.0.2, the address that holds the most, gave way to a new one") !=
             std::string::npos;
  }
  EXPECT_EQ(lines, 1);

  // A login makes room: the next request takes nobody's place.
  viewer.send(port_, packet(kData, viewerId, 1, loginPayload(42)));
  ASSERT_TRUE(viewer.receiveType(kAck).has_value());
  ASSERT_TRUE(waitUntil(
      [&] { return udp_->countPartialSessions() == UdpInterface::kMaxPartialSessions - 1; }));
  openSession(few);
  EXPECT_EQ(udp_->countPartialSessions(), UdpInterface::kMaxPartialSessions);
  EXPECT_TRUE(answers(many, manyIds[2]));
}

// One address that floods session requests as fast as the server takes them holds only the room
// that others leave: a viewer on another address still opens a session and logs in. The flood
// waits a moment for the replies to each burst: faster than the server reads, it would only fill
// the server's socket, which would then drop the viewer's datagrams with its own whatever the
// server does (a burst every 20 ms is still far more than the few hundred a second that kept
// every place taken). The viewer asks again when its request or login gets no answer, as a
// receiver does.
TEST_F(UdpTest, OneAddressFloodingSessionRequestsLocksNoViewerOfAnotherAddressOut) {
  Client flooder(kStrangerHost);
  constexpr int kBurst = 64;
  std::atomic<bool> done{false};
  std::atomic<int32_t> replies{0};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < kBurst; ++i) flooder.send(port_, packet(kRequest, 0, 0));
      for (int got = 0; got < kBurst && flooder.receive(20).has_value(); ++got) ++replies;
    }
  });
  // Once the flood has had the whole cap, as before it locked every other address out.
  const bool filled = waitUntil([&] { return replies >= UdpInterface::kMaxPartialSessions; },
                                std::chrono::seconds(60));
  Client viewer;
  std::optional<Received> reply;
  for (int tries = 0; filled && tries < 50 && !reply.has_value(); ++tries) {
    viewer.send(port_, packet(kRequest, 0, 0));
    reply = viewer.receiveType(kReply, 200);
  }
  std::optional<Received> response;
  for (int tries = 0; reply.has_value() && tries < 50 && !response.has_value(); ++tries) {
    viewer.send(port_, packet(kData, reply->sessionId(), 1, loginPayload(42)));
    response = viewer.receiveType(kData, 200);
  }
  done = true;
  flood.join();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(reply.has_value()) << "the viewer's session requests got no reply";
  ASSERT_TRUE(response.has_value()) << "the viewer's login got no response";
  EXPECT_EQ(response->messageType(), OVMessage::kLoginResponse);
  EXPECT_EQ(users(), 1);
  EXPECT_LE(udp_->countPartialSessions(), UdpInterface::kMaxPartialSessions);
}

// A login handed to the session as a worker without a batch hands it (straight to the event):
// false when nothing took it.
bool handLogin(UdpDataSession& session, const Client& client, uint32_t sequence, int32_t blockId) {
  MessageFactory factory;
  const std::string login = loginPayload(blockId);
  MessagePtr message(factory.createFromBuffer(reinterpret_cast<const uint8_t*>(login.data()),
                                              static_cast<int32_t>(login.size())));
  UdpHeader header;
  header.sessionId = static_cast<uint32_t>(session.getSessionId());
  header.value = sequence;
  Task* handIn = nullptr;
  return message != nullptr &&
         session.handleMessage(header, message.get(), client.port(), nullptr, handIn);
}

// A worker may find a session for a login just before the purge (or the give-way of a full
// list) takes it, and hand the login in after: the login is then answered as an unknown id's and
// makes no user, since a user whose session has left the table could be neither reached nor
// ended by its client. The test is that worker, holding the session it found.
TEST_F(UdpTest, ALoginForASessionThePurgeHasTakenIsAnsweredAsUnknownAndMakesNoUser) {
  Client client;
  const uint32_t id = openSession(client);
  UdpSessionPtr found = session(id);
  ASSERT_NE(found, nullptr);
  advance(UdpInterface::kPurgeIntervalMs + 1);  // a purge due, and the session past its age
  maintain();
  ASSERT_EQ(udp_->countSessions(), 0);

  EXPECT_FALSE(handLogin(*found, client, 1, 42));
  std::optional<Received> answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type(), kError);
  EXPECT_EQ(answer->value(), 0x00020000u);
  EXPECT_TRUE(client.quiet(100)) << "no login response";
  EXPECT_EQ(users(), 0);
}

// Handed in straight, not through a worker's batch, a login for a block that does not run binds
// the session to no block either: its next login, for the block that runs, is taken.
TEST_F(UdpTest, ALoginHandedStraightForABlockThatDoesNotRunBindsNothing) {
  Client client;
  const uint32_t id = openSession(client);
  UdpSessionPtr found = session(id);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(handLogin(*found, client, 1, 99));
  std::optional<Received> refused = client.receive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->value(), 0x00010000u);

  client.send(port_, packet(kData, id, 2, loginPayload(42)));
  std::optional<Received> response = client.receiveType(kData);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->messageType(), OVMessage::kLoginResponse);
}

// A session that has not logged in goes at the first purge at which it is more than 30000 ms
// old; purges run at least 30000 ms apart, counted from the bind.
TEST_F(UdpTest, SessionsThatNeverLogInArePurgedAndOthersStay) {
  Client early, member, late;
  const uint32_t earlyId = openSession(early);
  // A refused login leaves the session waiting like the others.
  early.send(port_, packet(kData, earlyId, 1, loginPayload(99)));
  ASSERT_TRUE(early.receiveType(kError).has_value());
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
// broadcasts go to all: the sanitizer builds check that no session is used after it is gone or
// freed twice, and the tables that every user keeps its session and that every session goes in
// the end.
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
  // Every logged-in session that stayed has its user, and every user its session.
  EXPECT_TRUE(
      waitUntil([&] { return users() == udp_->countSessions() - udp_->countPartialSessions(); }));
  // The rest go with the event's end, and those that never logged in at the purge.
  event_->queueShutdown();
  ASSERT_TRUE(awaitDeleted());
  advance(UdpInterface::kPurgeIntervalMs + 1);
  maintain();
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
  EXPECT_EQ(udp_->countPartialSessions(), 0);
}

}  // namespace
