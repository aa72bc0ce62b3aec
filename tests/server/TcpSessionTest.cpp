// TCP viewers over loopback: the communication thread's listener, one XML document per chunk,
// logins answered with "301" and a NUL, answers credited, broadcasts whole and in order, graceful
// closes, lost users and stalled readers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/PollResultsMessage.h"
#include "server/access/ClientAccess.h"
#include "server/access/CommThread.h"
#include "server/engine/UserData.h"
#include "tests/server/EventTestSupport.h"
#include "tests/server/TcpViewer.h"

namespace {

using namespace std::chrono_literals;

// A trigger of any text, as content would give; counts how often a text is built.
class FixedTrigger : public OVMessage {
 public:
  explicit FixedTrigger(std::string text) : OVMessage(kEventTrigger), text_(std::move(text)) {}
  HVNString toATVEFTrigger() override {
    ++built;
    return HVNString(text_.c_str());
  }
  OVMessage* clone() const override { return cloneAs(*this); }

 private:
  std::string text_;

 public:
  static std::atomic<int> built;
};

std::atomic<int> FixedTrigger::built{0};

class TcpSessionTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kScoringBlock);
    ASSERT_NE(event_, nullptr);
    port_ = startViewerListener();
    ASSERT_NE(port_, 0);
  }
  // The server's order: the events end first, then the client layer.
  void TearDown() override {
    EventRegistry::release();
    ClientAccess::stop();
    EventTest::TearDown();
  }

  // A viewer logged in to the block, its login response read.
  std::unique_ptr<TcpViewer> loggedIn(int32_t blockId = 42, int receiveBuffer = 0) {
    auto viewer = std::make_unique<TcpViewer>(port_, receiveBuffer);
    EXPECT_TRUE(viewer->send(loginDocument(blockId)));
    std::optional<std::string> response = viewer->nextText();
    EXPECT_TRUE(response.has_value() && response->rfind("<message type=\"301\">", 0) == 0);
    return viewer;
  }
  int32_t users() {
    return onEvent<int32_t>(event_, [&] { return event_->userCount(); });
  }
  int32_t firstUserPoints() {
    return onEvent<int32_t>(event_, [&] {
      UserData* user = event_->findUser((2u << 20) | 1);
      return user != nullptr ? user->getPoints(0) : -1;
    });
  }
  int32_t votesFor(int answer) {
    return onEvent<int32_t>(event_, [&] {
      ContentCollection& store =
          event_->getBlockConfig().getCurrentPlaytime()->getContentCollection();
      auto* results = dynamic_cast<PollResultsMessage*>(store.safeBorrow({13, 6}));
      int32_t votes = results->getVotes()[static_cast<size_t>(answer - 1)];
      store.release(results);
      return votes;
    });
  }
  void broadcastOnEvent(const std::string& text) {
    runOnReactor(*event_, [&] { broadcastOnEventThread(text); });
  }
  void broadcastOnEventThread(const std::string& text) {
    OVMessage* message = new FixedTrigger(text);
    event_->broadcastMessage(message);
    message->release();
  }
  static int32_t sessions() { return CommThread::instance()->getSessionFactory().countSessions(); }

  EventLogic* event_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(TcpSessionTest, ALoginIsAnsweredWith301AndANulAndAnswersAreCredited) {
  TcpViewer viewer(port_);
  ASSERT_TRUE(viewer.connected());
  ASSERT_TRUE(viewer.send(loginDocument(42)));
  std::optional<std::string> response = viewer.nextText();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->rfind("<message type=\"301\"><info app=\"12\" block=\"42\"", 0), 0u)
      << *response;
  EXPECT_NE(response->find("welcome"), std::string::npos);  // the block's login response

  ASSERT_TRUE(
      viewer.send("<message type='104'><props id='3' answer='1' points='10' "
                  "time='4'/></message>"));
  EXPECT_TRUE(waitUntil([&] { return firstUserPoints() == 10; }));
  ASSERT_TRUE(viewer.send("<message type='103'><props id='6' answer='2' points='5'/></message>"));
  EXPECT_TRUE(waitUntil([&] { return votesFor(2) == 1; }));
  EXPECT_TRUE(waitUntil([&] { return firstUserPoints() == 15; }));
  EXPECT_TRUE(viewer.staysQuiet());  // answers are not replied to
}

// What the event publishes reaches its viewers as trigger texts: the scene change of a state
// update (app and show from the current playtime) and the content items, then a reset of points.
TEST_F(TcpSessionTest, StateUpdatesAndPublishedContentReachTheBlocksViewers) {
  std::unique_ptr<TcpViewer> viewer = loggedIn();
  event_->updateState(1, 2, 3, 4, true, -1, -1);
  std::optional<std::string> scene = viewer->nextText();
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(*scene,
            "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"-5\" itemID=\"\"><fields>"
            "<field n=\"blockId\" v=\"42\"/><field n=\"eventId\" v=\"12\"/>"
            "<field n=\"playtimeId\" v=\"345\"/><field n=\"segment\" v=\"1\"/>"
            "<field n=\"scene\" v=\"4\"/><field n=\"round\" v=\"2\"/>"
            "<field n=\"roundOffset\" v=\"3\"/></fields></trigger>");
  for (const ContentIdentifier& item :
       {ContentIdentifier(9, 3), ContentIdentifier(7, 6), ContentIdentifier(12, 8)}) {
    event_->publishContent(item, 0);
    std::optional<std::string> text = viewer->nextText();
    ASSERT_TRUE(text.has_value()) << item.getType();
    EXPECT_NE(text->find("itemID=\"" + std::to_string(item.getId()) + "\""), std::string::npos)
        << *text;
  }
  event_->queueResetPoints();
  EXPECT_TRUE(viewer->nextText().has_value()) << "the reset reaches the viewers";
}

TEST_F(TcpSessionTest, ChunksThatAreNotALoginDocumentGetNoReplyAndKeepTheConnection) {
  const char* chunks[] = {
      "garbage",
      "<props username='ann' block='42'/>",
      "<Message type='101'><props block='42'/></Message>",       // the root's case counts
      "<message type='101'><props username='ann' block='42'/>",  // half a document
      "<message type='104'><props id='3' answer='1' points='10'/></message>",  // not logged in
      "<message type='999'/>",
  };
  // A connection each, so that no two chunks can arrive as one read.
  std::vector<std::unique_ptr<TcpViewer>> viewers;
  for (const char* chunk : chunks) {
    viewers.push_back(std::make_unique<TcpViewer>(port_));
    ASSERT_TRUE(viewers.back()->send(chunk));
  }
  for (size_t i = 0; i < viewers.size(); ++i) EXPECT_TRUE(viewers[i]->staysQuiet()) << chunks[i];
  EXPECT_EQ(users(), 0);
  // Each is still open, and a login now works.
  for (auto& viewer : viewers) ASSERT_TRUE(viewer->send(loginDocument(42)));
  for (auto& viewer : viewers) EXPECT_TRUE(viewer->nextText().has_value());
  EXPECT_EQ(users(), static_cast<int32_t>(viewers.size()));
}

TEST_F(TcpSessionTest, ALoginForABlockThatDoesNotRunIsClosedGracefullyWithNoBytes) {
  TcpViewer viewer(port_);
  ASSERT_TRUE(viewer.send(loginDocument(99)));
  EXPECT_TRUE(viewer.closedWithoutBytes());
  EXPECT_TRUE(waitUntil([] { return sessions() == 0; }));
}

TEST_F(TcpSessionTest, ClientsThatCloseLeaveTheTableAndALoggedInOneIsLostAfterItsMessages) {
  {
    TcpViewer early(port_);
    ASSERT_TRUE(waitUntil([] { return sessions() == 1; }));
  }  // closed before logging in
  EXPECT_TRUE(waitUntil([] { return sessions() == 0; }));

  std::unique_ptr<TcpViewer> viewer = loggedIn();
  ASSERT_EQ(users(), 1);
  // The vote and the close arrive together: the event still counts the vote before the loss.
  ASSERT_TRUE(viewer->send("<message type='103'><props id='6' answer='1' points='5'/></message>"));
  viewer->close();
  EXPECT_TRUE(waitUntil([&] { return users() == 0; }));
  EXPECT_EQ(votesFor(1), 1);
  EXPECT_TRUE(waitUntil([] { return sessions() == 0; }));
}

TEST_F(TcpSessionTest, BroadcastsReachEverySessionOfTheEventWholeAndInOrder) {
  std::vector<std::unique_ptr<TcpViewer>> viewers;
  for (int i = 0; i < 20; ++i) viewers.push_back(loggedIn());
  // Another block's viewer hears none of it.
  EventLogic* other = startEvent(
      "<block block-id='43' block-name='Other'><playtimes><playtime playtime-id='1' "
      "event-id='2'/></playtimes></block>");
  ASSERT_NE(other, nullptr);
  std::unique_ptr<TcpViewer> outsider = loggedIn(43);

  // Large texts go out in several writes; a second thread broadcasts at the same time, so the
  // texts of the two can only stay whole if every send keeps to itself.
  constexpr int kEach = 6;
  constexpr size_t kLength = 60000;
  FixedTrigger::built = 0;
  std::thread rival([] {
    for (int i = 0; i < kEach; ++i) {
      OVMessage* message = new FixedTrigger(std::string(kLength, 'z'));
      CommThread::instance()->broadcast(message, 42);
      message->release();
    }
  });
  for (int i = 0; i < kEach; ++i) {
    broadcastOnEvent(std::string(kLength, static_cast<char>('a' + i)));
  }
  rival.join();

  for (auto& viewer : viewers) {
    std::string ownOrder;
    for (int i = 0; i < 2 * kEach; ++i) {
      std::optional<std::string> text = viewer->nextText();
      ASSERT_TRUE(text.has_value());
      ASSERT_EQ(text->size(), kLength);
      ASSERT_EQ(text->find_first_not_of((*text)[0]), std::string::npos) << "interleaved bytes";
      if ((*text)[0] != 'z') ownOrder += (*text)[0];
    }
    EXPECT_EQ(ownOrder, "abcdef");
    EXPECT_TRUE(viewer->staysQuiet(50ms));
  }
  EXPECT_TRUE(outsider->staysQuiet());
  // The event broadcasts a copy, whose text is built once for all its sessions; the rival's
  // originals build theirs for each session (on the workers, so only now are all built).
  EXPECT_EQ(FixedTrigger::built.load(), kEach + kEach * static_cast<int>(viewers.size()));
}

TEST_F(TcpSessionTest, AMessageToOneSessionKeepsItsPlaceBetweenTheBroadcastsAroundIt) {
  std::vector<std::unique_ptr<TcpViewer>> viewers;
  for (int i = 0; i < 6; ++i) viewers.push_back(loggedIn());
  // Texts large enough that the workers are still sending a broadcast when the event's thread
  // sends to one session alone: that send must wait behind it, and the next broadcast behind it.
  constexpr int kRounds = 4;
  constexpr size_t kLength = 60000;
  for (int round = 0; round < kRounds; ++round) {
    runOnReactor(*event_, [&] {
      broadcastOnEventThread(std::string(kLength, 'a'));
      UserData* user = event_->findUser((2u << 20) | 1);
      ASSERT_NE(user, nullptr);
      OVMessage* single = new FixedTrigger(std::string(kLength, 'b'));
      user->getSession()->sendMessage(single);
      single->release();
      broadcastOnEventThread(std::string(kLength, 'c'));
    });
  }
  int alone = 0;
  for (auto& viewer : viewers) {
    std::string order;
    auto readText = [&] {
      std::optional<std::string> text = viewer->nextText();
      ASSERT_TRUE(text.has_value());
      ASSERT_EQ(text->size(), kLength);
      ASSERT_EQ(text->find_first_not_of((*text)[0]), std::string::npos) << "interleaved bytes";
      order += (*text)[0];
    };
    for (int i = 0; i < 2 * kRounds; ++i) readText();
    const bool single = order[1] == 'b';
    for (int i = 0; single && i < kRounds; ++i) readText();
    std::string expected;
    for (int round = 0; round < kRounds; ++round) expected += single ? "abc" : "ac";
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(viewer->staysQuiet(50ms));
    if (single) ++alone;
  }
  EXPECT_EQ(alone, 1);
}

TEST_F(TcpSessionTest, AViewerThatStopsReadingIsDroppedAndItsUserLost) {
  TempTraceDir trace;
  std::unique_ptr<TcpViewer> stalled = loggedIn(42, 4096);
  std::unique_ptr<TcpViewer> reader = loggedIn();
  ASSERT_EQ(users(), 2);
  const std::string text(64 * 1024, 's');
  // Far more than the kernel's buffers and the session's cap together.
  for (int i = 0; i < 200 && users() == 2; ++i) {
    broadcastOnEvent(text);
    ASSERT_EQ(reader->nextText(), text);
  }
  EXPECT_TRUE(waitUntil([&] { return users() == 1; }));
  bool traced = false;
  for (const std::string& line : trace.traceLines()) {
    traced |= line.find("bytes waiting to be sent; the connection is dropped") != std::string::npos;
  }
  EXPECT_TRUE(traced);
}

}  // namespace

namespace {

// Viewers that log in or not, answer or not, and leave by closing, by a reset or by a login the
// server refuses, while the event broadcasts all along: no session may outlive its connection,
// and the sanitizer build checks that none is freed twice or used after it is gone.
TEST_F(TcpSessionTest, ViewersComingAndGoingEveryWhichWayNeverBreakTheServer) {
  constexpr int kThreads = 4;
  constexpr int kViewersEach = 40;
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    while (!done) {
      broadcastOnEvent("tick");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> crowd;
  for (int t = 0; t < kThreads; ++t) {
    crowd.emplace_back([&, t] {
      for (int i = 0; i < kViewersEach; ++i) {
        TcpViewer viewer(port_);
        switch ((t * kViewersEach + i) % 5) {
          case 0:  // logs in, answers, leaves
            viewer.send(loginDocument(42));
            viewer.nextText(2s);
            viewer.send("<message type='103'><props id='6' answer='1' points='1'/></message>");
            viewer.close();
            break;
          case 1:  // logs in and resets without waiting for anything
            viewer.send(loginDocument(42));
            viewer.reset();
            break;
          case 2:  // a block that does not run: the server closes first
            viewer.send(loginDocument(99));
            viewer.closedWithoutBytes();
            break;
          case 3:  // never logs in
            viewer.send("garbage");
            viewer.reset();
            break;
          default:  // logs in and stays a moment, hearing the broadcasts
            viewer.send(loginDocument(42));
            viewer.nextText(2s);
            viewer.nextText(2s);
            viewer.close();
            break;
        }
      }
    });
  }
  for (std::thread& viewer : crowd) viewer.join();
  done = true;
  broadcaster.join();
  EXPECT_TRUE(waitUntil([] { return sessions() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return users() == 0; }));
}

}  // namespace
