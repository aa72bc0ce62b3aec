// Mailer: mails sent in order to a real SMTP server on loopback, the four counters and their
// statistics, the error line of a failed send, and the capped queue; an event's answers that name
// a mail template.
#include <gtest/gtest.h>

#include <string>

#include "messaging/LoginMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "platform/MailTransport.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Management.h"
#include "server/engine/MailMessage.h"
#include "server/engine/Mailer.h"
#include "tests/platform/SmtpSink.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/EventTestSupport.h"

namespace {

// The caller owns the returned message and has to release it, as TearDown() does with mail_.
MailMessage* mailTemplate(const char* xml) {
  auto document = AdvXMLParser::Document::parse(HVNString(xml));
  return MailMessage::fromXML(document->getRoot());
}

// The HTML body is escaped here because it is text inside XML; the mail that arrives must hold
// "<b>Well done.</b>" again.
constexpr char kTemplate[] =
    "<mail mid='77' from='quiz@example.com' replyto='answers@example.com' subject='You won'>"
    "<text-body>Well done.</text-body><html-body>&lt;b&gt;Well done.&lt;/b&gt;</html-body></mail>";

// Each test runs a real mailer against a relay of its choice. The management tree is started
// first, so that the recording console sees the mailer's node and log lines, and it is taken down
// last, after the mailer has been released.
class MailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    onManagement([this] { Management::instance()->addMonitor(&console_); });
    mail_ = mailTemplate(kTemplate);
  }
  void TearDown() override {
    // Releasing the mailer comes first because it still uses the management tree; it also drops
    // mails that were never sent. Releasing when the test has already done so must do no harm, as
    // in the failed-send test.
    Mailer::release();
    mail_->release();
    onManagement([this] { Management::instance()->removeMonitor(&console_); });
    Management::destroy();
    platform::setDefaultMailRelay("127.0.0.1:25");
  }

  // A mailer whose mail goes to the relay.
  static Mailer* makeMailer(const std::string& relay) {
    // The relay is a setting of the whole process, so it is set before the mailer is made, and
    // TearDown() puts the usual one back.
    platform::setDefaultMailRelay(relay);
    return Mailer::getInstance();
  }
  // Waits for the queue to drain and returns false if that takes too long, so callers have to
  // check the result.
  static bool awaitIdle(Mailer* mailer) {
    return waitUntil([&] { return mailer->getQueueLength() == 0; });
  }

  TempTraceDir trace_;
  RecordingConsole console_;
  MailMessage* mail_ = nullptr;
};

}  // namespace

TEST_F(MailerTest, MailsQueuedBeforeTheMailerRunsAreSentInOrder) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0);
  Mailer* mailer = makeMailer(sink.relay());
  mailer->send(mail_, HVNString("first@example.net"));
  mailer->send(mail_, HVNString("second@example.net"));
  // Both counters rise when send() is called, before the mailer has started; "queued" is a running
  // total and doesn't fall when mails leave.
  EXPECT_EQ(mailer->getQueued(), 2);
  EXPECT_EQ(mailer->getQueueLength(), 2);
  ASSERT_EQ(mailer->start(), 0);
  for (const char* to : {"first@example.net", "second@example.net"}) {
    auto received = sink.nextMail();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->recipients, std::vector<std::string>{to});
    EXPECT_EQ(received->header("From"), "quiz@example.com");
    EXPECT_EQ(received->header("Reply-To"), "answers@example.com");
    EXPECT_EQ(received->header("Subject"), "You won");
    ASSERT_EQ(received->parts.size(), 2u);
    EXPECT_EQ(received->parts[0].second, "Well done.");
    EXPECT_EQ(received->parts[1].second, "<b>Well done.</b>");
  }
  // The sink can hold the second mail before the mailer has counted it, so the counter is polled
  // rather than read once.
  ASSERT_TRUE(waitUntil([&] { return mailer->getSent() == 2; }));
  EXPECT_TRUE(awaitIdle(mailer));
  EXPECT_EQ(mailer->getErrors(), 0);
  // The node and its statistics, in their order, as the consoles see them.
  onManagement();
  EXPECT_TRUE(console_.saw("name=\"Mailer\""));
  for (const char* stat : {"Messages Sent", "Messages Queued", "Queue Length", "Mail Errors"}) {
    EXPECT_TRUE(console_.saw(std::string("name=\"") + stat + "\"")) << stat;
  }
  EXPECT_TRUE(console_.saw("desc=\"The number of mail messages delivered.\""));
}

TEST_F(MailerTest, AFailedSendIsCountedAndLoggedAndTheNextMailGoesOn) {
  struct Case {
    const char* what;
    bool refuse;  // a relay that refuses; otherwise one that is down
  };
  // Each round needs a mailer of its own, so the loop ends by releasing it and the next relay
  // meets counters at zero.
  for (const Case& c : {Case{"refusing relay", true}, Case{"relay down", false}}) {
    SmtpSink refusing(true);
    ASSERT_NE(refusing.port(), 0);
    Mailer* mailer = makeMailer(c.refuse ? refusing.relay() : SmtpSink::downRelay());
    ASSERT_EQ(mailer->start(), 0);
    mailer->send(mail_, HVNString("viewer@example.net"));
    mailer->send(mail_, HVNString("other@example.net"));
    // Two errors show that the second mail was tried after the first had failed, instead of being
    // held back or lost.
    ASSERT_TRUE(waitUntil([&] { return mailer->getErrors() == 2; })) << c.what;
    EXPECT_TRUE(awaitIdle(mailer)) << c.what;
    EXPECT_EQ(mailer->getSent(), 0) << c.what;
    onManagement();
    EXPECT_TRUE(waitUntil([&] {
      // The reason for the failure follows the two spaces. It isn't compared, since it differs
      // between a refusal and a relay that is down.
      return console_.saw("Error sending message to address viewer@example.net.  ");
    })) << c.what;
    Mailer::release();
  }
}

TEST_F(MailerTest, AnAddressThatWouldAddARecipientIsAnErrorAndNothingIsSent) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0);
  Mailer* mailer = makeMailer(sink.relay());
  ASSERT_EQ(mailer->start(), 0);
  mailer->send(mail_, HVNString("viewer@example.net\r\nRCPT TO:<victim@example.org>"));
  mailer->send(mail_, HVNString("viewer@example.net,victim@example.org"));
  mailer->send(mail_, HVNString("good@example.net"));
  auto received = sink.nextMail();
  ASSERT_TRUE(received.has_value());
  // Mails go out in order, so when the good one is the first to arrive, nothing was sent for the
  // two before it, not even to the valid address they begin with.
  EXPECT_EQ(received->recipients, std::vector<std::string>{"good@example.net"});
  ASSERT_TRUE(waitUntil([&] { return mailer->getSent() == 1; }));
  EXPECT_EQ(mailer->getErrors(), 2);
  // The refused address is logged without its line break.
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Error sending message to address viewer@example.net??RCPT TO:");
  }));
}

TEST_F(MailerTest, PastTheCapMailsAreDroppedAsErrorsWithOneTraceLine) {
  Mailer* mailer = makeMailer(SmtpSink::downRelay());
  constexpr int kOver = 5;
  // The mailer isn't started, so nothing leaves the queue and the counts are exact. The first
  // kQueueCap mails stay and the last five are dropped.
  for (int i = 0; i < Mailer::kQueueCap + kOver; ++i) {
    mailer->send(mail_, HVNString("viewer@example.net"));
  }
  // A dropped mail still counts as queued, and as an error too, so the total here is the cap plus
  // five while the length stays at the cap.
  EXPECT_EQ(mailer->getQueued(), Mailer::kQueueCap + kOver);
  EXPECT_EQ(mailer->getQueueLength(), Mailer::kQueueCap);
  EXPECT_EQ(mailer->getErrors(), kOver);
  int dropLines = 0;
  for (const std::string& line : trace_.traceLines()) {
    // The comparison adds 1 for a matching line and 0 otherwise. Five drops must leave a single
    // line, so a full queue doesn't flood the trace.
    dropLines += line.find("The mail queue is full") != std::string::npos;
  }
  EXPECT_EQ(dropLines, 1);
  // Never started: the waiting mails go with the mailer.
}

namespace {

// Question 3: answer 2 mails template 77, answer 1 mails nothing.
constexpr char kMailBlock[] =
    "<block block-id='42' block-name='Mail'><playtimes><playtime playtime-id='345' event-id='12' "
    "playtime-name='Only' default-mode='1'>" VESSIK_WAITING_SCRIPT
    "<content><question cid='3' text='Q'><question-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B' email='77'/></question-choices></question></content>"
    "<email><m mid='77' from='quiz@example.com' subject='Your answer'>"
    "<text-body>Thanks.</text-body></m></email></playtime></playtimes></block>";

// Runs a whole event with a mailer and an SMTP sink behind it, to show which answers lead to a
// mail. The mailer is started before the event, so it is there for the first answer.
class EventMailTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    ASSERT_NE(sink_.port(), 0);
    platform::setDefaultMailRelay(relay());
    ASSERT_EQ(Mailer::getInstance()->start(), 0);
    event_ = startEvent(kMailBlock);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    for (RecordingSession* session : sessions_) session->release();
    // Before the management tree that shows its node; the event sends nothing more by now.
    Mailer::release();
    EventTest::TearDown();
    platform::setDefaultMailRelay("127.0.0.1:25");
  }

  // SetUp() calls this after the object is fully built, so a derived fixture can name another
  // relay through a member of its own.
  virtual std::string relay() const { return sink_.relay(); }

  // A viewer logged in with that address who answers question 3.
  void answer(const char* email, int8_t choice) {
    // Each call makes a new viewer with a session of its own. The login has to be delivered before
    // the answer, because the address comes with it. The sessions are kept for inspection and
    // released in TearDown().
    sessions_.push_back(new RecordingSession());
    auto* login = new LoginMessage();
    login->set("ann", "", "", email, "", "", "", "", "", "info", 0, 42);
    deliver(event_, login, sessions_.back());
    auto* response = new QuestionResponseMessage();
    response->set(3, choice, 5, 1);
    deliver(event_, response, sessions_.back());
  }

  SmtpSink sink_;
  EventLogic* event_ = nullptr;
  std::vector<RecordingSession*> sessions_;
};

}  // namespace

TEST_F(EventMailTest, AnAnswerThatNamesATemplateMailsTheViewerAndNoOtherDoes) {
  answer("first@example.net", 1);          // its answer names no template
  answer("", 2);                           // no address
  answer(EventLogic::kNoEmailAddress, 2);  // the placeholder of no address
  answer("viewer@example.net", 2);
  auto received = sink_.nextMail();
  ASSERT_TRUE(received.has_value());
  // The three silent answers are delivered first, so a mail wrongly sent for one of them would
  // arrive before this one.
  EXPECT_EQ(received->recipients, std::vector<std::string>{"viewer@example.net"});
  EXPECT_EQ(received->header("Subject"), "Your answer");
  ASSERT_TRUE(waitUntil([] { return Mailer::peekInstance()->getQueueLength() == 0; }));
  // A total of 1 shows that the other answers never reached the mailer; they weren't queued and
  // then refused.
  EXPECT_EQ(Mailer::peekInstance()->getQueued(), 1);
  EXPECT_EQ(Mailer::peekInstance()->getSent(), 1);
}

class EventMailRelayDownTest : public EventMailTest {
 protected:
  std::string relay() const override { return down_; }
  // Initialized with the object, so it is ready when SetUp() asks for the relay.
  const std::string down_ = SmtpSink::downRelay();
};

TEST_F(EventMailRelayDownTest, TheMailIsAnErrorAndTheEventGoesOn) {
  answer("viewer@example.net", 2);
  ASSERT_TRUE(waitUntil([] { return Mailer::peekInstance()->getErrors() == 1; }));
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Error sending message to address viewer@example.net.  "); }));
  // The event still takes logins and answers.
  answer("other@example.net", 1);
  // Answer 1 names no template, so the second viewer is served without adding a mail, and the
  // queued total stays at 1.
  EXPECT_FALSE(sessions_.back()->sent().empty());
  EXPECT_EQ(Mailer::peekInstance()->getQueued(), 1);
}
