// MessageFactory: which types each outside form builds, what the client props fill, and that a
// failure or an exception gives null without leaking the message.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "messaging/ActiveImageMessage.h"
#include "messaging/AnimationMessage.h"
#include "messaging/EventTriggerMessage.h"
#include "messaging/IncrementPointsMessage.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/LogUserDataMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/MatchMessage.h"
#include "messaging/MessageFactory.h"
#include "messaging/PollMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/ResetPointsMessage.h"
#include "messaging/SceneChangeMessage.h"
#include "messaging/StatisticMessage.h"
#include "messaging/TextMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// The class that create builds for each number; every number not here gives null.
const std::map<int32_t, const std::type_info*>& builtByNumber() {
  // Built once on the first call and returned by reference, so the iterators that callers get from
  // separate calls belong to the same map and may be compared. Holding plain pointers is fine
  // because type_info objects live until the program ends.
  static const std::map<int32_t, const std::type_info*> classes = {
      {3, &typeid(SceneChangeMessage)},
      {4, &typeid(EventTriggerMessage)},
      {5, &typeid(LoginMessage)},
      {7, &typeid(PollMessage)},
      {8, &typeid(PollResponseMessage)},
      {9, &typeid(QuestionMessage)},
      {10, &typeid(QuestionResponseMessage)},
      {12, &typeid(TextMessage)},
      {13, &typeid(PollResultsMessage)},
      {15, &typeid(LeaderBoardMessage)},
      {16, &typeid(LoginResponseMessage)},
      {17, &typeid(BootMessage)},
      {18, &typeid(LogUserDataMessage)},
      {19, &typeid(LogoutMessage)},
      {20, &typeid(IncrementPointsMessage)},
      {22, &typeid(LostUserMessage)},
      {23, &typeid(UpdateIdentityMessage)},
      {24, &typeid(StatisticMessage)},
      {25, &typeid(DelayedPollMessage)},
      {26, &typeid(DelayedQuestionMessage)},
      {27, &typeid(PulledContentRequest)},
      {28, &typeid(PulledContentErrorMessage)},
      {29, &typeid(ActiveImageMessage)},
      {30, &typeid(ResetPointsMessage)},
      {31, &typeid(AnimationMessage)},
      {32, &typeid(MatchMessage)},
  };
  return classes;
}

std::vector<int32_t> numbersToTry() {
  // The edges of the signed and unsigned 16-bit ranges and of the 32-bit range come first. The
  // loop then adds 0 to 200, which covers the built numbers 3 to 32 and gaps such as 6, 11 and 21.
  std::vector<int32_t> numbers = {-1, -32768, 65535, 65536, 1000000, INT32_MIN, INT32_MAX};
  for (int32_t n = 0; n <= 200; ++n) numbers.push_back(n);
  return numbers;
}

// Works in both directions: a listed number has to give its class, and an unlisted one has to give
// null. A type that becomes buildable without an entry in builtByNumber therefore fails here.
TEST(MessageFactoryTest, CreateBuildsExactlyTheListedNumbers) {
  const MessageFactory factory;
  for (int32_t type : numbersToTry()) {
    MessagePtr message(factory.create(type));
    const auto expected = builtByNumber().find(type);
    if (expected == builtByNumber().end()) {
      EXPECT_EQ(message, nullptr) << type;
      continue;
    }
    ASSERT_NE(message, nullptr) << type;
    // typeid of the dereferenced pointer names the dynamic class, so a base or derived class with
    // the right type number would still fail.
    EXPECT_EQ(typeid(*message), *expected->second) << type;
    EXPECT_EQ(message->getType(), type);
  }
}

// Each type's own binary form comes back as that type; the same bytes cut short give null.
TEST(MessageFactoryTest, BufferOfEveryBuiltTypeReadsBackAndTruncationGivesNull) {
  const MessageFactory factory;
  for (const auto& [type, cls] : builtByNumber()) {
    MessagePtr original(factory.create(type));
    // The written form has no stamps: it is the type and the fields, which is what
    // createFromBuffer takes. A type without fields is just two bytes.
    const Bytes bytes = written(*original);
    ASSERT_GE(bytes.size(), 2u) << type;
    MessagePtr decoded(factory.createFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size())));
    ASSERT_NE(decoded, nullptr) << type;
    EXPECT_EQ(typeid(*decoded), *cls) << type;
    // Encoding the decoded message again compares all the fields that travel, without needing the
    // getters of each class.
    EXPECT_EQ(hex(written(*decoded)), hex(bytes)) << type;
    // A question response is read from however much of it a client sent.
    if (bytes.size() > 2 && type != OVMessage::kQuestionResponse) {
      // Dropping one byte leaves the last field incomplete, the smallest cut that has to be
      // noticed. A type without fields is left out, as it has no field to cut; half a type is
      // tried in BufferEdgeCases.
      const Bytes cut(bytes.begin(), bytes.end() - 1);
      EXPECT_EQ(MessagePtr(factory.createFromBuffer(cut.data(), static_cast<int32_t>(cut.size()))),
                nullptr)
          << type;
    }
  }
}

TEST(MessageFactoryTest, BufferEdgeCases) {
  const MessageFactory factory;
  struct Case {
    Bytes bytes;
    int32_t type;  // 0: null
  };
  // The type is the first two bytes, high byte first. 00 13 is 19, a logout, while 01 13 is 275
  // and gives null although its low byte is the same. The first poll response has three of its
  // field bytes; the second has all nine, 4 for the id, 1 for the answer and 4 for the points. 00
  // 06, 00 21 and 00 65 are 6, 33 and 101, which no class is built for.
  const std::vector<Case> cases = {
      {{0x00, 0x13}, OVMessage::kLogout},
      {{0x13}, 0},
      {{}, 0},
      {{0x00, 0x08, 0x00, 0x00, 0x07}, 0},  // a poll response needs 9 bytes after its type
      {{0x00, 0x08, 0, 0, 0, 7, 2, 0, 0, 0, 10}, OVMessage::kPollResponse},
      {{0x00, 0x06}, 0},
      {{0x00, 0x21, 0x00, 0x00}, 0},
      {{0x00, 0x65}, 0},
      {{0x00, 0x00}, 0},
      {{0x01, 0x13}, 0},
      {{0xFF, 0xFF, 0x00}, 0},
  };
  for (const Case& c : cases) {
    MessagePtr message(
        factory.createFromBuffer(c.bytes.data(), static_cast<int32_t>(c.bytes.size())));
    if (c.type == 0) {
      EXPECT_EQ(message, nullptr) << hex(c.bytes);
    } else {
      ASSERT_NE(message, nullptr) << hex(c.bytes);
      EXPECT_EQ(message->getType(), c.type);
    }
  }
  // These two bytes are a valid logout, so with -5 only the length can be the cause of the null.
  // The null pointer is paired with a plausible length for the same reason.
  const uint8_t logout[] = {0x00, 0x13};
  EXPECT_EQ(factory.createFromBuffer(nullptr, 2), nullptr);
  EXPECT_EQ(factory.createFromBuffer(logout, -5), nullptr);
}

TEST(MessageFactoryTest, ElementNamesPickTheirTypesExactly) {
  const MessageFactory factory;
  const std::map<std::string, int32_t> accepted = {
      {"poll", 7},         {"poll-results", 13}, {"delayed-poll-results", 25},
      {"leaderboard", 15}, {"question", 9},      {"delayed-trivia", 26},
      {"textblock", 12},   {"statistic", 24},    {"active-image", 29},
      {"animation", 31},   {"match", 32},
  };
  // Near misses in case, ending and length have to fail, so "text" does not pass for "textblock".
  // A name in the type table is not enough either: "trigger" belongs to type 4, which create
  // builds, but it is not read from an element.
  std::vector<std::string> names = {
      "trigger", "Poll",  "POLL",   "poll-result", "polls",      "need-a-name-here", "message",
      "props",   "login", "logout", "text",        "image-list", "questions",        "x"};
  // The accepted names go through the same loop, so one body checks both outcomes.
  for (const auto& [name, type] : accepted) names.push_back(name);
  for (const std::string& name : names) {
    AdvXMLParser::Document document(name);
    MessagePtr message(factory.createFromXML(document.getRoot()));
    const auto expected = accepted.find(name);
    if (expected == accepted.end()) {
      EXPECT_EQ(message, nullptr) << name;
    } else {
      ASSERT_NE(message, nullptr) << name;
      EXPECT_EQ(message->getType(), expected->second) << name;
    }
  }
  EXPECT_EQ(factory.createFromXML(nullptr), nullptr);
  // The XML library has its own null element, a real object that stands for a missing one, so it
  // is tried as well as a null pointer.
  EXPECT_EQ(factory.createFromXML(AdvXMLParser::Element::null()), nullptr);
}

// What a content message writes as its element, the factory reads back into the same element.
TEST(MessageFactoryTest, ContentElementsRoundTrip) {
  const MessageFactory factory;
  // Each definition has a non-zero cid, so the item id compared at the end of the loop cannot
  // match merely because both sides kept a default.
  const char* kDefinitions[] = {
      "<poll cid='41' title='Best?' type='7'><media><medium asset='a' url='u' location='2'/>"
      "</media></poll>",
      "<question cid='9' title='Q' location='-1'/>",
      "<textblock cid='3' title='Fact'/>",
      "<leaderboard cid='15' title='Top'/>",
  };
  for (const char* definition : kDefinitions) {
    auto parsed = parse(definition);
    MessagePtr message(factory.createFromXML(parsed->getRoot()));
    ASSERT_NE(message, nullptr) << definition;
    HVNString first;
    ASSERT_GT(message->toXMLString(first), 0);
    // The temporary document lives until the end of this statement, long enough for the factory to
    // read it. The new message is used after that, so it must not depend on the document's
    // elements.
    MessagePtr again(factory.createFromXML(message->toXMLElement()->getRoot()));
    ASSERT_NE(again, nullptr) << definition;
    HVNString second;
    again->toXMLString(second);
    // The first written form is compared with the second and not with the definition, so quoting
    // and attribute order in the definition do not matter.
    EXPECT_STREQ(second.c_str(), first.c_str());
    EXPECT_EQ(again->getItemID(), message->getItemID());
  }
}

TEST(MessageFactoryTest, ClientTypeTextsAreComparedExactly) {
  const MessageFactory factory;
  // Clients use numbers of their own in the type attribute: "101" means login, whose message type
  // is 5.
  const std::map<std::string, int32_t> accepted = {
      {"101", OVMessage::kLogin},
      {"102", OVMessage::kIncrementPoints},
      {"103", OVMessage::kPollResponse},
      {"104", OVMessage::kQuestionResponse},
  };
  // " 101" and "0101" have the value 101 but are refused, because the text itself is compared.
  // "5", "8", "10" and "20" are the message type numbers of the four accepted kinds and are
  // refused as well.
  std::vector<std::string> texts = {"",  " 101", "101 ", "0101", "1010", "100", "105",
                                    "5", "8",    "10",   "20",   "1e2",  "abc", "-101"};
  for (const auto& [text, type] : accepted) texts.push_back(text);
  for (const std::string& text : texts) {
    AdvXMLParser::Document document("message");
    document.getRoot()->setAttribute("type", text);
    MessagePtr message(factory.createFromProps(document.getRoot()));
    const auto expected = accepted.find(text);
    if (expected == accepted.end()) {
      EXPECT_EQ(message, nullptr) << '"' << text << '"';
    } else {
      ASSERT_NE(message, nullptr) << text;
      EXPECT_EQ(message->getType(), expected->second) << text;
    }
  }
  // A missing type attribute is a separate case from the empty text tried in the loop, with the
  // same result.
  AdvXMLParser::Document untyped("message");
  EXPECT_EQ(factory.createFromProps(untyped.getRoot()), nullptr);
  EXPECT_EQ(factory.createFromProps(nullptr), nullptr);
}

// Gives the message as class M, or null when the factory built nothing or something else. The
// caller owns the result through a pointer that releases it instead of deleting it.
template <typename M>
std::unique_ptr<M, ReleaseMessage> fromProps(const char* document) {
  const MessageFactory factory;
  auto parsed = parse(document);
  OVMessage* message = factory.createFromProps(parsed->getRoot());
  auto* typed = dynamic_cast<M*>(message);
  // A message of another class is released here, since the null returned to the test would
  // otherwise lose the only pointer to it.
  if (typed == nullptr && message != nullptr) message->release();
  return std::unique_ptr<M, ReleaseMessage>(typed);
}

TEST(MessageFactoryTest, LoginPropsFillEveryField) {
  // Only the first props element counts: the element before it, the second props and the unknown
  // attribute "extra" leave no mark. The attribute ui1 feeds two fields, the guid as text and the
  // start score as its leading number, so "42abc" gives 42.
  auto login = fromProps<LoginMessage>(
      "<message type='101'><other username='no'/><props username='ann' city='Oslo' state='OS' "
      "email='a@b.c' producerid='p7' ui1='42abc' zipcode='0150' birthdate='1990-02-03' "
      "gender='female' host='data' block='12' extra='x'/><props username='second'/></message>");
  ASSERT_NE(login, nullptr);
  EXPECT_STREQ(login->getUsername().c_str(), "ann");
  EXPECT_STREQ(login->getCity().c_str(), "Oslo");
  EXPECT_STREQ(login->getState().c_str(), "OS");
  EXPECT_STREQ(login->getEmail().c_str(), "a@b.c");
  EXPECT_STREQ(login->getProducerId().c_str(), "p7");
  EXPECT_STREQ(login->getGuid().c_str(), "42abc");
  EXPECT_EQ(login->getStartScore(), 42);
  // The zip code stays text, which keeps its leading zero.
  EXPECT_STREQ(login->getZipCode().c_str(), "0150");
  EXPECT_STREQ(login->getBirthDate().c_str(), "1990-02-03");
  EXPECT_EQ(login->getGender(), 'f');
  EXPECT_STREQ(login->getUserData().c_str(), "data");
  EXPECT_EQ(login->getBlock(), 12);

  // A guid that does not start with a digit gives a start score of 0, and attributes that are
  // absent leave empty texts and zeros.
  auto bare = fromProps<LoginMessage>("<message type='101'><props ui1='guid'/></message>");
  ASSERT_NE(bare, nullptr);
  EXPECT_STREQ(bare->getGuid().c_str(), "guid");
  EXPECT_EQ(bare->getStartScore(), 0);
  EXPECT_EQ(bare->getGender(), 0);
  EXPECT_STREQ(bare->getUsername().c_str(), "");
  EXPECT_EQ(bare->getBlock(), 0);
}

TEST(MessageFactoryTest, ResponsePropsFillTheirNumbers) {
  // One shape serves three message types. Columns that a type does not have, or that its loop does
  // not check, are filled with 0.
  struct Case {
    const char* document;
    int32_t id, answer, points, time;
  };
  // The answer is kept in one byte, so 300 becomes 300 - 256 = 44. An id that is no number and
  // attributes that are missing become 0.
  const Case questions[] = {
      {"<message type='104'><props id='9' answer='3' points='250' time='1500'/></message>", 9, 3,
       250, 1500},
      {"<message type='104'><props id='x' answer='300' points='-7'/></message>", 0, 44, -7, 0},
      {"<message type='104'/>", 0, 0, 0, 0},
  };
  for (const Case& c : questions) {
    auto response = fromProps<QuestionResponseMessage>(c.document);
    ASSERT_NE(response, nullptr) << c.document;
    EXPECT_EQ(response->getItemID(), c.id) << c.document;
    EXPECT_EQ(response->getAnswer(), c.answer) << c.document;
    EXPECT_EQ(response->getPoints(), c.points) << c.document;
    EXPECT_EQ(response->getTime(), c.time) << c.document;
  }
  // An id too large for 32 bits stops at INT32_MAX instead of wrapping. The time attribute in the
  // first row is not compared for polls.
  const Case polls[] = {
      {"<message type='103'><props id='77' answer='2' points='10' time='5'/></message>", 77, 2, 10,
       0},
      {"<message type='103'><props id='99999999999' answer='-1'/></message>", INT32_MAX, -1, 0, 0},
      {"<message type='103'/>", 0, 0, 0, 0},
  };
  for (const Case& c : polls) {
    auto response = fromProps<PollResponseMessage>(c.document);
    ASSERT_NE(response, nullptr) << c.document;
    EXPECT_EQ(response->getItemID(), c.id) << c.document;
    EXPECT_EQ(response->getAnswer(), c.answer) << c.document;
    EXPECT_EQ(response->getPoints(), c.points) << c.document;
  }
  // "12abc" counts as its leading 12, and points given in an element other than props are ignored.
  const Case points[] = {
      {"<message type='102'><props points='25' time='3'/></message>", 0, 0, 25, 3},
      {"<message type='102'><props points='12abc'/></message>", 0, 0, 12, 0},
      {"<message type='102'><extra points='5'/></message>", 0, 0, 0, 0},
  };
  for (const Case& c : points) {
    auto increment = fromProps<IncrementPointsMessage>(c.document);
    ASSERT_NE(increment, nullptr) << c.document;
    EXPECT_EQ(increment->getPoints(), c.points) << c.document;
    EXPECT_EQ(increment->getTime(), c.time) << c.document;
  }
}

// A factory whose types all throw on construction: the outside forms still give null.
class ThrowingFactory : public MessageFactory {
 public:
  // The override takes effect only because the buffer, XML and props forms all obtain their
  // message through the virtual create.
  OVMessage* create(int32_t) const override { throw std::runtime_error("no memory"); }
};

TEST(MessageFactoryTest, NoExceptionGetsOut) {
  const ThrowingFactory factory;
  // This input and the two below build a message with the plain factory, so a null here can only
  // come from the exception. One that escaped would fail the test.
  const uint8_t logout[] = {0x00, 0x13};
  EXPECT_EQ(factory.createFromBuffer(logout, 2), nullptr);
  AdvXMLParser::Document poll("poll");
  EXPECT_EQ(factory.createFromXML(poll.getRoot()), nullptr);
  auto login = parse("<message type='101'><props username='a'/></message>");
  EXPECT_EQ(factory.createFromProps(login->getRoot()), nullptr);
}

}  // namespace
