// The message base: the type table, reference counting, execution, copies and the kept form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/LoginMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/OVMessage.h"
#include "messaging/PollResponseMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"
#include "tests/runtime/TestSupport.h"

namespace {

// Checks the message type table first and then single message objects: who owns a session, what a
// clone carries and how a message encodes. The lifetime tests give a message a counted session
// whose destructor raises a local counter, so a lost or extra release shows as a wrong number. A
// session reference enters through setContext and leaves through execute, a second setContext or
// the end of the message. The encoding tests set stamps before the first encoding, because a clone
// keeps the bytes it produced then.
TEST(MessageTypesTest, LogNames) {
  // 27, 28 and 30 are types the factory can build, while 11 has no row in the table at all. Both
  // kinds answer "unknown", so that log name does not tell whether a type exists.
  for (int32_t type : {11, 14, 21, 27, 28, 30, 33, 99, 105, -1, 65535}) {
    EXPECT_STREQ(getMessageTypeName(type), "unknown") << type;
  }
  EXPECT_STREQ(getMessageTypeName(0), "ovmessage");
  EXPECT_STREQ(getMessageTypeName(6), "ping");
  EXPECT_STREQ(getMessageTypeName(3), "segment/scene change");
  EXPECT_STREQ(getMessageTypeName(12), "funfact");
  EXPECT_STREQ(getMessageTypeName(104), "adback email request");
}

TEST(MessageTypesTest, XmlNamesAndFactoryColumns) {
  EXPECT_STREQ(getMessageXmlName(4), "trigger");
  EXPECT_STREQ(getMessageXmlName(26), "delayed-trivia");
  // 5 is the login type and has a row, yet it shares this fallback name with the number 1000.
  EXPECT_STREQ(getMessageXmlName(5), "need-a-name-here");
  EXPECT_STREQ(getMessageXmlName(1000), "need-a-name-here");
  int readByFactory = 0;
  int createdByNumber = 0;
  for (const MessageTypeInfo* row = messageTypesBegin(); row != messageTypesEnd(); ++row) {
    readByFactory += row->readByFactory;
    createdByNumber += row->createdByNumber;
    // Only types created by number have a constructor, and it builds its own type.
    if (row->construct == nullptr) continue;
    EXPECT_TRUE(row->createdByNumber) << row->number;
    MessagePtr message(row->construct());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getType(), row->number);
  }
  // The 11 rows match the element names accepted in MessageFactoryTest and the 26 match its
  // builtByNumber map, so a new type has to be added in those places too.
  EXPECT_EQ(readByFactory, 11);
  EXPECT_EQ(createdByNumber, 26);
  EXPECT_EQ(findMessageType(11), nullptr);
}

TEST(OVMessageTest, XmlElementIsNamedAfterTheType) {
  LoginMessage login;
  std::unique_ptr<AdvXMLParser::Document> document = login.toXMLElement();
  EXPECT_STREQ(document->getRoot()->getName().c_str(), "need-a-name-here");
  EXPECT_EQ(document->getRoot()->getChildCount(), 0u);
  HVNString text("old text");
  // The returned length equals the whole string, leading newline included, which shows that the
  // old text was replaced and not appended to.
  const int length = login.toXMLString(text);
  EXPECT_EQ(length, static_cast<int>(text.length()));
  EXPECT_STREQ(text.c_str(), "\n<need-a-name-here/>");
}

TEST(OVMessageTest, LastReleaseReleasesTheSessionExactlyOnce) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  auto* message = new LogoutMessage();
  session->addRef();  // the reference the message will hold
  message->setContext(session, nullptr);
  message->cancel();  // the queued task's reference
  EXPECT_EQ(deleted, 0);
  message->release();  // the creator's
  EXPECT_EQ(deleted, 0);
  session->release();
  EXPECT_EQ(deleted, 1);
}

TEST(OVMessageTest, ExecuteHandsTheSessionOverAndLeavesNone) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  MessagePtr message(new PollResponseMessage());
  RecordingHandler handler;
  // The extra reference keeps the session alive for the test after the handler has released the
  // one it was given, so its pointer can still be compared and counted.
  session->addRef();
  message->setContext(session, &handler);
  message->execute();
  ASSERT_EQ(handler.sessions.size(), 1u);
  EXPECT_EQ(handler.messages[0], message.get());
  EXPECT_EQ(handler.sessions[0], session);
  EXPECT_EQ(message->getSession(), nullptr);
  session->release();
  EXPECT_EQ(deleted, 1);  // the handler released the message's reference, nothing else did
}

TEST(OVMessageTest, ExecuteWithoutHandlerStillReleasesTheSession) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  MessagePtr message(new LogoutMessage());
  message->setContext(session, nullptr);  // hands over the session's only reference
  message->execute();
  EXPECT_EQ(deleted, 1);
}

TEST(OVMessageTest, SecondContextReleasesTheFirstSession) {
  int deleted = 0;
  auto* first = new CountingSession(&deleted);
  auto* second = new CountingSession(&deleted);
  auto* message = new LogoutMessage();
  message->setContext(first, nullptr);
  message->setContext(second, nullptr);
  EXPECT_EQ(deleted, 1);
  // Each setContext added one reference for a queued task, so two cancels are due before the
  // creator's release ends the message and, with it, the second session.
  message->cancel();
  message->cancel();
  message->release();
  EXPECT_EQ(deleted, 2);
}

TEST(OVMessageTest, CloneIsAFreshCopyThatKeepsItsBinaryForm) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  PollResponseMessage original;
  original.set(7, 2, 10);
  original.setStamps(1, 2);
  original.setContext(session, nullptr);
  MessagePtr copy(original.clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getSession(), nullptr);
  EXPECT_EQ(copy->getStamp1(), 0);
  EXPECT_EQ(copy->getStamp2(), 0);
  EXPECT_TRUE(copy->isCopy());
  EXPECT_FALSE(original.isCopy());
  EXPECT_EQ(copy->getItemID(), 7);
  // Stamps have to be in place before the first encoding, since that encoding is what the copy
  // keeps. The 15 bytes are type 8, id 7, answer 2, points 10, then 5 and 60.
  copy->setStamps(5, 60);
  const Bytes first = sent(*copy);
  EXPECT_EQ(hex(first), "00 08 00 00 00 07 02 00 00 00 0A 00 05 00 3C");
  // Changes after the first encoding do not reach the kept form.
  static_cast<PollResponseMessage&>(*copy).set(8, 3, 11);
  copy->setStamps(9, 9);
  EXPECT_EQ(sent(*copy), first);
  // Index 5 is the low byte of the id, after two type bytes and three zero bytes. It still holds 7
  // although the id was set to 8.
  EXPECT_EQ(copy->getCachedWire()[5], 7);
  // The original lives on the stack, so this takes back only the reference added by setContext and
  // leaves the creator's in place.
  original.cancel();
}

TEST(OVMessageTest, KeptFormIsNotStampedTwiceInALargerRoom) {
  PollResponseMessage original;
  original.set(7, 2, 10);
  MessagePtr copy(original.clone());
  copy->setStamps(5, 60);
  Bytes room(40, 0xEE);
  // The kept form already ends in its four stamp bytes. Stamping again would return 19 and
  // overwrite the 0xEE at index 15.
  EXPECT_EQ(copy->serializeWithStamps(room.data(), 40), 15);
  EXPECT_EQ(room[15], 0xEE);
  EXPECT_EQ(copy->serialize(room.data(), 14), -1);
}

TEST(OVMessageTest, MessageThatIsNotACopyHasNoKeptForm) {
  PollResponseMessage message;
  EXPECT_EQ(message.getCachedWire(), nullptr);
  message.set(1, 1, 1);
  EXPECT_EQ(message.getWireSize(), 15);
}

TEST(OVMessageTest, StampsNeedTheirFourBytes) {
  PollResponseMessage message;
  message.set(7, 2, 10);
  // The size is 15: 2 for the type, 9 for the fields, 4 for the stamps. The short rooms below are
  // 13, where one stamp would fit, 11, where none would, and 1, which is less than the type.
  const int32_t size = message.computeWireSize();
  Bytes room(static_cast<size_t>(size));
  EXPECT_EQ(message.writeWithStamps(room.data(), size), size);
  EXPECT_EQ(message.writeWithStamps(room.data(), size - 2), -1);
  // Room for the fields alone is no room for a complete form.
  EXPECT_EQ(message.writeWithStamps(room.data(), size - 4), -1);
  EXPECT_EQ(message.writeWithStamps(room.data(), 1), -1);
}

TEST(OVMessageTest, FieldlessMessageIsItsTypeAndStamps) {
  BootMessage boot;
  boot.setStamps(0x0102, 0x0304);
  EXPECT_EQ(boot.computeWireSize(), 6);
  EXPECT_EQ(hex(sent(boot)), "00 11 01 02 03 04");
  EXPECT_FALSE(boot.isMarked());
  EXPECT_TRUE(LogoutMessage().isMarked());
}

TEST(OVMessageTest, BaseFieldListHoldsTheType) {
  LogoutMessage logout;
  FieldList list;
  EXPECT_GE(logout.toFieldList(list), 0);
  EXPECT_EQ(list.count(), 1);
  // The key is stored as "MessageType", so this lookup also shows that case is ignored.
  EXPECT_EQ(list.lookup("messagetype").asInt(), 19);
  EXPECT_EQ(logout.toFieldList(list), -1);  // "MessageType" is there already
  EXPECT_EQ(list.count(), 1);
}

TEST(LostUserMessageTest, DescribeIsCutTo63Characters) {
  LostUserMessage lost;
  EXPECT_STREQ(lost.describe("conn").c_str(), "conn : LostUserMessage");
  const HVNString prefix(std::string(60, 'p').c_str());
  // 60 characters of prefix plus the 18 of " : LostUserMessage" make 78, which is cut to 63.
  EXPECT_EQ(lost.describe(prefix).length(), 63u);
  // A prefix with percent signs has to come out unchanged, so it may not be used as a format
  // string.
  EXPECT_STREQ(lost.describe("%s%n").c_str(), "%s%n : LostUserMessage");
}

// The pure operations' own bodies, reached by a qualified call as during construction.
TEST(UserSessionTest, ThePureOperationsBodiesTraceAndAnswerEmpty) {
  // The operations are pure in UserSession, so a concrete class has to override them. Each
  // override only forwards to the base body by its qualified name.
  class Calling : public UserSession {
   public:
    int sendMessage(OVMessage* message) override { return UserSession::sendMessage(message); }
    void teardown() override { UserSession::teardown(); }
    const HVNString& getTypeString() override { return UserSession::getTypeString(); }
  };
  // The trace directory has to exist before the calls, since their trace lines are read back from
  // it.
  TempTraceDir traces;
  auto* session = new Calling;
  EXPECT_EQ(session->sendMessage(nullptr), -1);
  session->teardown();
  EXPECT_STREQ(session->getTypeString().c_str(), "");
  session->release();
  std::vector<std::string> texts;
  for (const std::string& line : traces.traceLines()) texts.push_back(traceText(line));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Old pure virtual function call: UserSession::sendMessage",
                       "Old pure virtual function call: UserSession::teardown",
                       "Old pure virtual function call: UserSession::getTypeString"}));
}

}  // namespace
