// Every message class's binary form: its description's signature, its exact bytes, decoding
// of every truncation, of oversized input and of random bytes, and encode/decode round trips.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "messaging/ContentItemMessage.h"
#include "messaging/IncrementPointsMessage.h"
#include "messaging/LogUserDataMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/ResetPointsMessage.h"
#include "messaging/SceneChangeMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// Runs the message classes through encoding and decoding from one table that pairs a builder with
// the expected field signature and the expected bytes. Every case passes through the same four
// parameterized tests: signature, exact sent bytes, reading back with extra bytes behind, and
// reading each shorter length. Sent bytes end in the stamps, while the form that is read back has
// none. Messages to decode into come from the type table, except for the content item, which is
// built directly. The tests after the table cover random input, partial packets, signed bytes and
// the limits of lists.
MessagePtr fresh(int32_t type) {
  const MessageTypeInfo* row = findMessageType(type);
  // An unknown number and a row without a constructor both give null, so a caller has to use a
  // number that is known to be built.
  return MessagePtr(row != nullptr && row->construct != nullptr ? row->construct() : nullptr);
}

// The builder is stored instead of a message, so each test gets a new one and no state passes
// between them. Whoever calls make owns the result.
struct WireCase {
  const char* name;
  std::function<OVMessage*()> make;
  // A digit is a field of that many bytes and s is a text ended by a NUL, so "414" is an id, a
  // one-byte answer and the points.
  std::string signature;  // of the class's own fields
  std::string bytes;      // sent with stamps 5 and 60
};

template <typename M>
std::function<std::string()> signatureOf() {
  return [] { return wireSignature(M()); };
}

// One medium, one variable field and a sponsor put at least one entry in each part of the form.
// The signature depends on this content, since every list entry adds its own fields: s, s, 2 for a
// medium and s, s for a pair.
ContentItemMessage* contentItem() {
  auto* item = new ContentItemMessage(OVMessage::kQuestion);
  auto definition = AdvXMLParser::Document::parse(HVNString(
      "<question cid='5' title='T' type='9' location='-1'>"
      "<media><medium asset='image 1' url='u' location='3'/></media>"
      "<varfields><field name='n' value='v'/></varfields><sponsor name='S'/></question>"));
  item->fromXML(definition->getRoot());
  return item;
}

const std::vector<WireCase>& wireCases() {
  // The bytes are written out by hand and not computed, so a change in field order or width shows
  // here. Argument order is not always wire order: the seventh argument of SceneChangeMessage
  // travels fifth, ahead of the fifth and sixth.
  static const std::vector<WireCase> cases = {
      {"PollResponse",
       [] {
         auto* m = new PollResponseMessage();
         m->set(7, 2, 10);
         return m;
       },
       "414", "00 08 00 00 00 07 02 00 00 00 0A 00 05 00 3C"},
      {"QuestionResponse",
       [] {
         auto* m = new QuestionResponseMessage();
         m->set(7, 2, 10, 3);
         return m;
       },
       "4144", "00 0A 00 00 00 07 02 00 00 00 0A 00 00 00 03 00 05 00 3C"},
      {"IncrementPoints",
       [] {
         auto* m = new IncrementPointsMessage();
         // -1 travels as FF FF FF FF, the 32-bit two's complement form.
         m->set(15, -1);
         return m;
       },
       "44", "00 14 00 00 00 0F FF FF FF FF 00 05 00 3C"},
      {"SceneChange", [] { return new SceneChangeMessage(1, 2, 3, 4, 5, 6, 7); }, "4444444",
       "00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 07 00 00 00 05 00 00 00 "
       "06 00 05 00 3C"},
      {"Login",
       [] {
         auto* m = new LoginMessage();
         // Only the first letter of the gender is sent, as 46. The two numbers come last, after
         // the user data: 75 as 00 00 00 4B, then 9.
         m->set("u", "c", "s", "e", "p", "g", "z", "b", "Female", "d", 75, 9);
         return m;
       },
       "ssssssss1s44",
       "00 05 75 00 63 00 73 00 65 00 70 00 67 00 7A 00 62 00 46 64 00 00 00 00 4B 00 00 00 09 "
       "00 05 00 3C"},
      {"EmptyLogin", [] { return new LoginMessage(); }, "ssssssss1s44",
       "00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 3C"},
      {"UpdateIdentity", [] { return new UpdateIdentityMessage(); }, "ssssssss1s",
       "00 17 00 00 00 00 00 00 00 00 00 00 00 05 00 3C"},
      {"LoginResponse",
       [] {
         auto* m = new LoginResponseMessage();
         // The second and third arguments change places on the wire, which carries 1, 3, 2. The
         // next four take two bytes each, so -7 is FF F9.
         m->setInfo(1, 2, 3, 4, 5, 6, -7, "x");
         return m;
       },
       "4442222s",
       "00 10 00 00 00 01 00 00 00 03 00 00 00 02 00 04 00 05 00 06 FF F9 78 00 00 05 00 3C"},
      {"LogUserData",
       [] {
         auto* m = new LogUserDataMessage();
         FieldList list;
         // The header is a single byte without a NUL, unlike the log string that follows it.
         list.insert("Header", "A");
         list.insert("LogString", "hi");
         m->fromFieldList(list);
         return m;
       },
       "1s", "00 12 41 68 69 00 00 05 00 3C"},
      {"PulledContentRequest",
       [] {
         auto* m = new PulledContentRequest();
         FieldList list;
         list.insert("ContentName", "ab");
         list.insert("RequestId", "c");
         m->fromFieldList(list);
         return m;
       },
       "ss", "00 1B 61 62 00 63 00 00 05 00 3C"},
      {"PulledContentError",
       [] {
         auto* m = new PulledContentErrorMessage();
         m->setError(-1, "a", "b");
         return m;
       },
       "2ss", "00 1C FF FF 61 00 62 00 00 05 00 3C"},
      {"Boot", [] { return new BootMessage(); }, "", "00 11 00 05 00 3C"},
      {"Logout", [] { return new LogoutMessage(); }, "", "00 13 00 05 00 3C"},
      {"LostUser", [] { return new LostUserMessage(); }, "", "00 16 00 05 00 3C"},
      {"ResetPoints", [] { return new ResetPointsMessage(); }, "", "00 1E 00 05 00 3C"},
      {"ContentItem", contentItem, "4s11ss2sssssss22",
       "00 09 00 00 00 05 54 00 01 01 69 6D 61 67 65 20 31 00 75 00 00 03 6E 00 76 00 53 00 00 "
       "00 00 00 00 09 FF FF 00 05 00 3C"},
  };
  return cases;
}

// Casts to the concrete class, because the signature is taken from the static type. The type
// number has to identify the class for the cast to be valid; kQuestion goes to ContentItemMessage
// because that is what contentItem builds.
std::string ownSignature(const OVMessage& m) {
  switch (m.getType()) {
    case OVMessage::kPollResponse:
      return wireSignature(static_cast<const PollResponseMessage&>(m));
    case OVMessage::kQuestionResponse:
      return wireSignature(static_cast<const QuestionResponseMessage&>(m));
    case OVMessage::kIncrementPoints:
      return wireSignature(static_cast<const IncrementPointsMessage&>(m));
    case OVMessage::kSceneChange:
      return wireSignature(static_cast<const SceneChangeMessage&>(m));
    case OVMessage::kLogin:
      return wireSignature(static_cast<const LoginMessage&>(m));
    case OVMessage::kUpdateIdentity:
      return wireSignature(static_cast<const UpdateIdentityMessage&>(m));
    case OVMessage::kLoginResponse:
      return wireSignature(static_cast<const LoginResponseMessage&>(m));
    case OVMessage::kLogUserData:
      return wireSignature(static_cast<const LogUserDataMessage&>(m));
    case OVMessage::kPulledContentRequest:
      return wireSignature(static_cast<const PulledContentRequest&>(m));
    case OVMessage::kPulledContentError:
      return wireSignature(static_cast<const PulledContentErrorMessage&>(m));
    case OVMessage::kQuestion:
      return wireSignature(static_cast<const ContentItemMessage&>(m));
    default:
      // Right for the types without fields, whose expected signature is empty. A new case whose
      // class has fields needs its own branch above, or it will compare as empty.
      return "";
  }
}

class MessageWireTest : public testing::TestWithParam<WireCase> {};

TEST_P(MessageWireTest, DescriptionSpellsTheSignature) {
  MessagePtr message(GetParam().make());
  EXPECT_EQ(ownSignature(*message), GetParam().signature);
}

TEST_P(MessageWireTest, SentBytesAreExactAndSizedByTheSameDescription) {
  MessagePtr message(GetParam().make());
  // The stamps have to be set before sending; they are the 00 05 00 3C at the end of every
  // expected string.
  message->setStamps(5, 60);
  const Bytes bytes = sent(*message);
  EXPECT_EQ(hex(bytes), GetParam().bytes);
  EXPECT_EQ(static_cast<int32_t>(bytes.size()), message->computeWireSize());
  expectEveryTooSmallRoomFails(*message);
}

TEST_P(MessageWireTest, ReadBackGivesTheSameBytesAndIgnoresWhatFollows) {
  MessagePtr message(GetParam().make());
  Bytes bytes = written(*message);
  ASSERT_FALSE(bytes.empty());
  const Bytes original = bytes;
  // The extra bytes contain a zero, so a text that ran on past its own end could stop there and
  // still look valid. The returned count has to be the original size, which rules that out.
  bytes.insert(bytes.end(), {0xAB, 0x00, 0xCD, 0xEF});
  MessagePtr decoded = message->getType() == OVMessage::kQuestion
                           ? MessagePtr(new ContentItemMessage(OVMessage::kQuestion))
                           : fresh(message->getType());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(original.size()));
  EXPECT_EQ(hex(written(*decoded)), hex(original));
}

TEST_P(MessageWireTest, EveryTruncationFailsCleanly) {
  MessagePtr message(GetParam().make());
  const Bytes bytes = written(*message);
  const bool lenient = message->getType() == OVMessage::kQuestionResponse;
  for (size_t length = 0; length < bytes.size(); ++length) {
    // A copy of exactly `length` bytes, so the sanitizer sees any read past the end.
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    // This content item serves the question case; for the others it is released when the pointer
    // is assigned a new message.
    MessagePtr decoded(new ContentItemMessage(OVMessage::kQuestion));
    if (message->getType() != OVMessage::kQuestion) decoded = fresh(message->getType());
    const int32_t result = decoded->read(cut.data(), static_cast<int32_t>(length));
    // A cut form gives -1, except for a question response, which gives 2 as soon as its type is
    // complete. Even that one needs the type, so lengths 0 and 1 give -1.
    EXPECT_EQ(result, lenient && length >= 2 ? 2 : -1) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, MessageWireTest, testing::ValuesIn(wireCases()),
                         [](const testing::TestParamInfo<WireCase>& c) {
                           // GoogleTest builds test names from this, so each case name has to be
                           // unique and made of letters, digits or underscores.
                           return std::string(c.param.name);
                         });

TEST(MessageWireFuzzTest, RandomBytesNeverReadPastTheirLength) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(20260101);
  // The messages are kept for all rounds, so reading into one that already holds earlier content
  // is tried as well.
  std::vector<MessagePtr> messages;
  for (const MessageTypeInfo* row = messageTypesBegin(); row != messageTypesEnd(); ++row) {
    if (row->construct != nullptr) messages.push_back(fresh(row->number));
  }
  messages.push_back(MessagePtr(new ContentItemMessage(OVMessage::kQuestion)));
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 79, and the vector has exactly that many bytes.
    Bytes bytes(random() % 80);
    // Mostly small values, so that counts and NULs turn up often.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 3);
    for (MessagePtr& message : messages) {
      const int32_t n = message->read(bytes.data(), static_cast<int32_t>(bytes.size()));
      EXPECT_LE(n, static_cast<int32_t>(bytes.size()));
      EXPECT_GE(n, -1);
    }
  }
}

TEST(MessageWireTest, QuestionResponseFromAShortPacketKeepsTheFieldsThatCame) {
  // The type and the whole id are present, but nothing of the answer. The result counts only the
  // two type bytes, yet the id is kept and the later fields read as 0.
  const uint8_t bytes[] = {0x00, 0x0A, 0x00, 0x00, 0x00, 0x07};
  QuestionResponseMessage response;
  EXPECT_EQ(response.read(bytes, sizeof bytes), 2);
  EXPECT_EQ(response.getItemID(), 7);
  EXPECT_EQ(response.getAnswer(), 0);
  EXPECT_EQ(response.getPoints(), 0);
  EXPECT_EQ(response.getTime(), 0);
}

TEST(MessageWireTest, PollAnswerTravelsAsItsByte) {
  PollResponseMessage response;
  response.set(1, static_cast<int8_t>(200), 0);
  // Index 6 follows two type bytes and four id bytes. The byte is 200 on the wire, while the field
  // list gives the signed value, 200 - 256 = -56.
  EXPECT_EQ(written(response)[6], 200);
  FieldList list;
  ASSERT_GE(response.toFieldList(list), 0);
  EXPECT_EQ(list.lookup("PollResult").asInt(), -56);
}

TEST(ContentWireTest, CountsOfHostileSizeReadNoEntries) {
  // id 1, title "", media count 200, var count 0x81, five empty texts, type 2, location 3.
  const uint8_t bytes[] = {0, 9, 0, 0, 0, 1, 0, 200, 0x81, 0, 0, 0, 0, 0, 0, 2, 0, 3};
  // Both counts are above 127, the longest list that is sent; as signed bytes they would be -56
  // and -127. They stand for no entries, so the texts and numbers behind them are read from the
  // right place and all 18 bytes are used.
  ContentItemMessage item(OVMessage::kQuestion);
  EXPECT_EQ(item.read(bytes, sizeof bytes), static_cast<int32_t>(sizeof bytes));
  EXPECT_EQ(item.getMedia().count(), 0);
  EXPECT_EQ(item.getVarFields().count(), 0);
  EXPECT_EQ(item.getTypeId(), 2);
  EXPECT_EQ(item.getLocation(), 3);
}

TEST(ContentWireTest, DuplicateVariableFieldsKeepTheFirst) {
  ContentItemMessage item(OVMessage::kText);
  const uint8_t bytes[] = {
      0,   12, 0,   0, 0,   1, 0,   0, 2,  // type, id 1, empty title, no media, two pairs
      'a', 0,  '1', 0, 'a', 0, '2', 0,     // a=1, a=2
      'S', 0,  0,   0, 0,   0,             // sponsor "S", four empty texts
      0,   4,  0,   5,                     // type id, location
  };
  // The second pair is dropped but its bytes are still consumed; otherwise its key would be taken
  // for the sponsor and the total would not match.
  EXPECT_EQ(item.read(bytes, sizeof bytes), static_cast<int32_t>(sizeof bytes));
  ASSERT_EQ(item.getVarFields().count(), 1);
  ContentItemMessage::TextPairs pairs = item.getVarFields();
  EXPECT_STREQ(pairs.lookup("a").c_str(), "1");
}

TEST(ContentWireTest, LongListsAreSentAsTheirFirst127Entries) {
  ContentItemMessage item(OVMessage::kText);
  for (int i = 0; i < 130; ++i) item.addMedium({"image 1", "", 0});
  const Bytes bytes = written(item);
  ASSERT_FALSE(bytes.empty());
  // 6 is the type and the stamps. 7 is the id, the NUL of the empty title and the two counts. Each
  // medium takes 8 for "image 1" with its NUL, 1 for the empty url and 2 for the location. The
  // last 9 are five empty texts, the type id and the location.
  EXPECT_EQ(item.computeWireSize(), 6 + 7 + 127 * 11 + 9);
  ContentItemMessage decoded(OVMessage::kText);
  EXPECT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  // The count byte has to agree with the entries really written, or everything after the list
  // would be read from the wrong place.
  EXPECT_EQ(decoded.getMedia().count(), 127);
}

}  // namespace
