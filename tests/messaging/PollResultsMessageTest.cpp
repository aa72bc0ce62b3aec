// Poll results: counting, the merge of servers' reports, totals and percentages and their
// renderings; and the binary forms of questions, polls, results and reveals, which nest.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/QuestionMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// The "votes" matter only to the results classes, which read them as totals 4 and 5. The same text
// serves plain polls too.
constexpr char kPoll[] =
    "<poll cid='6' text='P' duration='20'><poll-choices><answer number='1' text='A' votes='4'/>"
    "<answer number='2' text='B' correct='1' votes='5'/></poll-choices>"
    "<points correct='3'/></poll>";

// Copies the list in its own order into a vector, which gtest can compare and print.
std::vector<int32_t> values(const TList<int32_t>& list) {
  std::vector<int32_t> out;
  for (TList<int32_t>::ConstIterator it(list); !it.isDone(); it.Step())
    out.push_back(it.iterator());
  return out;
}

// Results whose totals are read from a poll element with these "votes".
MessagePtr resultsWithTotals(const std::vector<int32_t>& totals) {
  std::string xml = "<poll-results><poll-choices>";
  // The answers carry no number, so each total belongs to a choice by its position alone.
  for (int32_t total : totals) xml += "<answer votes='" + std::to_string(total) + "'/>";
  xml += "</poll-choices></poll-results>";
  auto document = parse(xml.c_str());
  auto* results = new PollResultsMessage();
  results->fromXML(document->getRoot());
  return MessagePtr(results);
}

PollResultsMessage& asResults(const MessagePtr& message) {
  return static_cast<PollResultsMessage&>(*message);
}

// Goes the whole way from XML through fromXML() to calcPercents(), so a wrong value may come from
// the reading of "votes" as well as from the arithmetic.
std::vector<int32_t> percents(const std::vector<int32_t>& totals) {
  MessagePtr results = resultsWithTotals(totals);
  TList<int32_t> out;
  asResults(results).calcPercents(out);
  return values(out);
}

struct PercentCase {
  std::vector<int32_t> totals;
  std::vector<int32_t> percents;
};

class PollPercentTest : public testing::TestWithParam<PercentCase> {};

// Each choice but the last is rounded on its own, and the last gets 100 minus their sum. For
// totals 1, 1, 1 that is 33, 33 and 100 - 66 = 34. The last can therefore differ from its own
// share: six ones and a zero give six times 17, or 102, and leave -2.
TEST_P(PollPercentTest, LastChoiceTakesWhatRoundingLeaves) {
  EXPECT_EQ(percents(GetParam().totals), GetParam().percents);
}

// A sum of zero or less, as in {0, 0, 0} and {-5, 2}, gives 0 for all choices, so nothing is
// divided by it and the last does not get 100. Both clamped cases have totals that add up to 1, so
// the first share is 100 times its total and is cut to the 32-bit limit. The last is then worked
// out from the cut value: 100 - INT32_MAX fits, 100 - INT32_MIN does not and is cut too.
INSTANTIATE_TEST_SUITE_P(
    Totals, PollPercentTest,
    testing::Values(PercentCase{{1, 1, 1}, {33, 33, 34}},
                    PercentCase{{1, 1, 1, 0}, {33, 33, 33, 1}},
                    PercentCase{{1, 1, 1, 1, 1, 1, 0}, {17, 17, 17, 17, 17, 17, -2}},
                    PercentCase{{0, 0, 0}, {0, 0, 0}}, PercentCase{{0}, {0}}, PercentCase{{}, {}},
                    PercentCase{{3, 1}, {75, 25}},
                    // Sums beyond 32 bits are taken whole.
                    PercentCase{{INT32_MAX, INT32_MAX}, {50, 50}},
                    // Hostile counts give clamped values, never an overflow.
                    PercentCase{{INT32_MAX, -INT32_MAX + 1}, {INT32_MAX, 100 - INT32_MAX}},
                    PercentCase{{INT32_MIN + 2, INT32_MAX}, {INT32_MIN, INT32_MAX}},
                    PercentCase{{-5, 2}, {0, 0}}));

// Zero is the success value of mergeServerResults(). The document ends with this call, so the
// results must not keep pointers into it.
void serverDocument(const char* text, PollResultsMessage& into) {
  auto document = parse(text);
  EXPECT_EQ(into.mergeServerResults(document->getRoot()), 0);
}

TEST(PollMergeTest, TotalsOverServersAndASecondReportReplacesTheFirst) {
  PollResultsMessage results;
  serverDocument(
      "<poll-results server-id='1'><poll-choices><answer votes='1'/><answer votes='2'/>"
      "<answer votes='3'/></poll-choices></poll-results>",
      results);
  serverDocument(
      "<poll-results server-id='2'><poll-choices><x votes='10'/><answer/>"
      "</poll-choices></poll-results>",
      results);
  // Reports are added position by position: 1 + 10, then 2 and 3 alone. The element name "x" does
  // not matter, a missing "votes" counts as 0, and a report shorter than another adds nothing to
  // the places it lacks.
  results.calcTotals();
  EXPECT_EQ(values(results.getTotals()), (std::vector<int32_t>{11, 2, 3}));
  // The clone is taken between the two reports of server 1, so it shows later whether it has its
  // own list of reports or looks into the original's.
  MessagePtr copy(results.clone());
  serverDocument(
      "<poll-results server-id='1'><poll-choices><answer votes='5'/></poll-choices>"
      "</poll-results>",
      results);
  results.calcTotals();
  // Server 1 now counts only with its new report: 5 + 10, then the 0 from server 2. The length
  // follows the longest report still held, so the third total is gone.
  EXPECT_EQ(values(results.getTotals()), (std::vector<int32_t>{15, 0}));
  EXPECT_EQ(results.getServerResults().count(), 2);
  // The servers keep the order in which they first reported.
  EXPECT_EQ(
      PollResultsMessage::ServerResults::ConstIterator(results.getServerResults()).iterator().key,
      1);
  // A copy taken before keeps the first report.
  asResults(copy).calcTotals();
  EXPECT_EQ(values(asResults(copy).getTotals()), (std::vector<int32_t>{11, 2, 3}));
}

TEST(PollMergeTest, ServerWithoutIdOrChoicesAndSaturatingSums) {
  PollResultsMessage results;
  // A report without an id is filed under key 0. It has no choices and adds no place to the
  // totals, so the final list has a single entry.
  serverDocument("<poll-results/>", results);
  ASSERT_TRUE(results.getServerResults().contains(0));
  serverDocument(
      "<poll-results server-id='3'><poll-choices><answer votes='2147483647'/>"
      "</poll-choices></poll-results>",
      results);
  serverDocument(
      "<poll-results server-id='4'><poll-choices><answer votes='9'/>"
      "</poll-choices></poll-results>",
      results);
  results.calcTotals();
  // INT32_MAX + 9 does not fit in 32 bits; the sum stops at the limit and does not wrap to a
  // negative number.
  EXPECT_EQ(values(results.getTotals()), (std::vector<int32_t>{INT32_MAX}));
}

TEST(PollVoteTest, CountsOnlyChoicesOfThePoll) {
  auto document = parse(kPoll);
  PollMessage poll;
  poll.fromXML(document->getRoot());
  PollResultsMessage results(poll);
  // Results built on a poll begin with one vote counter for each of its choices, before any
  // response has come in.
  ASSERT_EQ(results.getVotes().size(), 2u);
  PollResponseMessage response;
  // Votes count from 1, so with two choices only 1 and 2 are valid. The values 0, 3 and -1 lie
  // just outside on both sides and must be dropped without touching a neighbour. What remains is
  // one vote for choice 1 and two for choice 2.
  for (int8_t answer : {0, 1, 2, 2, 3, -1}) {
    response.set(6, answer, 0);
    results.addVote(response);
  }
  EXPECT_EQ(results.getVotes(), (std::vector<int32_t>{1, 2}));
  // The caller supplies the root element and writeLocalResults() fills it. The 3 passed with it
  // becomes the "server-id", the key under which a merge files the report.
  AdvXMLParser::Document local("poll-results");
  EXPECT_EQ(results.writeLocalResults(local.getRoot(), 3), 6);
  HVNString text;
  local.getRoot()->write(text);
  EXPECT_STREQ(text.c_str(),
               "\n<poll-results cid=\"6\" server-id=\"3\">\n  <poll-choices>\n"
               "    <answer number=\"1\" votes=\"1\"/>\n    <answer number=\"2\" votes=\"2\"/>\n"
               "  </poll-choices>\n</poll-results>");
  // The local document, merged, gives the totals.
  EXPECT_EQ(results.mergeServerResults(local.getRoot()), 0);
  results.calcTotals();
  EXPECT_EQ(values(results.getTotals()), (std::vector<int32_t>{1, 2}));
  // Resetting sets the counters to 0 but keeps their number, so later votes still find their
  // places.
  results.resetVotes();
  EXPECT_EQ(results.getVotes(), (std::vector<int32_t>{0, 0}));
  // Compared with the poll's own answer, not with a fixed value: the results must pass the
  // question on to the poll they hold.
  EXPECT_TRUE(results.hasAnswerEmail(2) == poll.hasAnswerEmail(2));
}

TEST(PollResultsXmlTest, PollElementWithoutVotesGivesZeroTotals) {
  MessagePtr results(new PollResultsMessage());
  auto document = parse(
      "<poll cid='8'><poll-choices><answer number='1'/><answer number='2'/>"
      "<answer number='3'/></poll-choices></poll>");
  // Results can be read straight from a poll element. Each choice without "votes" gets a total of
  // 0, so the trigger still has one result field per choice, numbered by position.
  ASSERT_GT(results->fromXML(document->getRoot()), 0);
  EXPECT_EQ(values(asResults(results).getTotals()), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_STREQ(results->toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"0\" typeID=\"0\" itemID=\"8\">"
               "<fields><field n=\"Answer_1_result\" v=\"0\"/><field n=\"Answer_2_result\" "
               "v=\"0\"/><field n=\"Answer_3_result\" v=\"0\"/>"
               "<field n=\"group_part\" v=\"aggregation\"/></fields></trigger>");
}

TEST(PollResultsXmlTest, WrittenElementCarriesVotesAndPercentsAndReadsBack) {
  MessagePtr results(new PollResultsMessage());
  auto document = parse(kPoll);
  results->fromXML(document->getRoot());
  HVNString text;
  ASSERT_GT(results->toXMLString(text), 0);
  // The votes 4 and 5 of 9 give 44 and, as the remainder for the last choice, 56. Apart from the
  // root's name and these two attributes on each answer, the element has the layout of a written
  // poll.
  EXPECT_STREQ(text.c_str(),
               "\n<poll-results text=\"P\" duration=\"20\" is-delayed=\"0\" cid=\"6\" title=\"\" "
               "alias=\"\" type=\"0\" location=\"0\">\n"
               "  <poll-choices>\n"
               "    <answer text=\"A\" number=\"1\" correct=\"0\" email=\"\" votes=\"4\" "
               "percent=\"44\"/>\n"
               "    <answer text=\"B\" number=\"2\" correct=\"1\" email=\"\" votes=\"5\" "
               "percent=\"56\"/>\n"
               "  </poll-choices>\n"
               "  <points correct=\"3\" incorrect=\"0\" no-answer=\"0\" participation=\"0\"/>\n"
               "  <response correct=\"\" incorrect=\"\" no-answer=\"\" participation=\"\"/>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</poll-results>");
  auto written = AdvXMLParser::Document::parse(text);
  PollResultsMessage back;
  back.fromXML(written->getRoot());
  EXPECT_EQ(values(back.getTotals()), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(back.getItemID(), 6);
  // Without totals no answer gets a "votes".
  PollResultsMessage empty;
  HVNString none;
  empty.toXMLString(none);
  EXPECT_EQ(std::string(none.c_str()).find("votes"), std::string::npos);
}

TEST(PollResultsFieldListTest, ResultKeysFollowThePolls) {
  MessagePtr results = resultsWithTotals({1, 1, 1});
  FieldList list;
  ASSERT_GE(results->toFieldList(list), 0);
  const std::vector<std::string> all = keys(list);
  // The tail is the count plus two keys for each of the three choices, 1 + 3 * 2 = 7. Another key
  // after them would shift the slice and fail the test.
  const std::vector<std::string> tail(all.end() - 7, all.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"ResultCount", "PollResult1", "ResultPercent1", "PollResult2",
                                      "ResultPercent2", "PollResult3", "ResultPercent3"}));
  EXPECT_EQ(list.lookup("MessageType").asInt(), 13);
  EXPECT_EQ(list.lookup("ResultPercent3").asInt(), 34);
  FieldList taken;
  // The clash is on a key in the middle of the result keys, so the failure has to come back from
  // the results' own part and not only from the poll's.
  taken.insert("PollResult2", 0);
  EXPECT_EQ(results->toFieldList(taken), -1);
}

// The binary forms of every question and poll class.

MessagePtr fromXml(OVMessage* message, const char* text) {
  // The message passed in must be newly made and owned by nobody else, since the MessagePtr
  // returned takes it over. Reading goes through OVMessage, which lets one helper serve all the
  // classes.
  auto document = parse(text);
  message->fromXML(document->getRoot());
  return MessagePtr(message);
}

// Its one answer has number 2, so the number of the correct answer cannot be mistaken for the
// count of answers. The negative points check that the sign survives.
constexpr char kQuestion[] =
    "<question cid='5' text='Q' duration='30' is-delayed='1'><question-choices>"
    "<answer number='2' text='A' correct='1'><answer-media><medium asset='i 7'/></answer-media>"
    "</answer></question-choices><points correct='10' incorrect='-1' participation='2'/>"
    "<response correct='r'/></question>";
// The bytes of kQuestion and kPoll after their type, and the content part of item 5 or 6.
constexpr char kQuestionBytes[] =
    "00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 51 00 00 00 00 1E 00 00 00 0A FF FF FF FF "
    "00 00 00 00 00 00 00 02 02 01 01 72 00 00 00 00 41 00 69 20 37 00";
// The poll, results and reveal cases all embed this one string, so a change to kPoll must be
// matched here and then holds for the three of them.
constexpr char kPollBytes[] =
    "00 00 00 06 00 00 00 00 00 00 00 00 00 00 00 00 50 00 02 41 00 00 42 00 00 00 00 00 14 "
    "00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00";

// The cases hold functions and not messages, because each test needs a fresh object and changes
// it, for example by setting stamps. Both functions return a pointer that the caller must own,
// which the tests do by wrapping it in a MessagePtr at once.
struct WireCase {
  const char* name;
  std::function<OVMessage*()> make;   // the message to send
  std::function<OVMessage*()> blank;  // a new message of its class
  std::function<std::string(const OVMessage&)> signature;
  std::string ownSignature;  // of the class's own fields
  std::string bytes;         // sent with stamps 5 and 60
};

// The signature is taken through the static type M, so M must be the class that the same case's
// "make" creates; the cast does not check it.
template <typename M>
std::function<std::string(const OVMessage&)> signatureOf() {
  return [](const OVMessage& m) { return wireSignature(static_cast<const M&>(m)); };
}

// release() on the MessagePtr gives the message up without destroying it, and the caller of these
// three functions becomes its owner.
OVMessage* question() { return fromXml(new QuestionMessage(), kQuestion).release(); }
OVMessage* poll() { return fromXml(new PollMessage(), kPoll).release(); }
OVMessage* results() { return fromXml(new PollResultsMessage(), kPoll).release(); }

// The table is built on the first call and kept. A message that holds another is sent as its own
// type followed by the whole form of the held one, type included, while the stamps come once, at
// the very end. The delayed poll thus starts with three types in a row. The two reveals add no
// fields of their own, hence their empty signatures.
const std::vector<WireCase>& wireCases() {
  static const std::vector<WireCase> cases = {
      {"Question", question, [] { return new QuestionMessage(); }, signatureOf<QuestionMessage>(),
       "s44444111ssssss", std::string("00 09 ") + kQuestionBytes + " 00 05 00 3C"},
      {"EmptyQuestion", [] { return new QuestionMessage(); }, [] { return new QuestionMessage(); },
       signatureOf<QuestionMessage>(), "s44444111ssss",
       "00 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 3C"},
      {"DelayedQuestion",
       [] {
         // The local holder ends with the lambda while the new reveal lives on, so the reveal must
         // have its own hold on the question.
         MessagePtr inner(question());
         return new DelayedQuestionMessage(static_cast<QuestionMessage&>(*inner));
       },
       [] { return new DelayedQuestionMessage(); }, signatureOf<DelayedQuestionMessage>(), "",
       std::string("00 1A 00 09 ") + kQuestionBytes + " 00 05 00 3C"},
      {"Poll", poll, [] { return new PollMessage(); }, signatureOf<PollMessage>(),
       "s1ssss44444411ssss", std::string("00 07 ") + kPollBytes + " 00 05 00 3C"},
      {"PollResults", results, [] { return new PollResultsMessage(); },
       signatureOf<PollResultsMessage>(), "144",
       std::string("00 0D 00 07 ") + kPollBytes + " 02 00 00 00 04 00 00 00 05 00 05 00 3C"},
      {"DelayedPoll",
       [] {
         // Here the chain is one step longer: the reveal keeps the results alive, and these in
         // turn keep their poll.
         MessagePtr inner(results());
         return new DelayedPollMessage(static_cast<PollResultsMessage&>(*inner));
       },
       [] { return new DelayedPollMessage(); }, signatureOf<DelayedPollMessage>(), "",
       std::string("00 19 00 0D 00 07 ") + kPollBytes + " 02 00 00 00 04 00 00 00 05 00 05 00 3C"},
  };
  return cases;
}

class AnswerSetWireTest : public testing::TestWithParam<WireCase> {};

TEST_P(AnswerSetWireTest, DescriptionSpellsTheSignature) {
  MessagePtr message(GetParam().make());
  EXPECT_EQ(GetParam().signature(*message), GetParam().ownSignature);
}

TEST_P(AnswerSetWireTest, SentBytesAreExactAndSizedByTheSameDescription) {
  MessagePtr message(GetParam().make());
  message->setStamps(5, 60);
  const Bytes bytes = sent(*message);
  EXPECT_EQ(hex(bytes), GetParam().bytes);
  // The size is computed without writing. If it disagreed with the bytes sent, a buffer allocated
  // by it would be too small or leave a gap.
  EXPECT_EQ(static_cast<int32_t>(bytes.size()), message->computeWireSize());
  expectEveryTooSmallRoomFails(*message);
  // A copy sends the same bytes from its kept form.
  MessagePtr copy(message->clone());
  // The copy is stamped anew, so the comparison does not depend on whether clone() carries the
  // stamps over.
  copy->setStamps(5, 60);
  EXPECT_EQ(hex(sent(*copy)), GetParam().bytes);
}

TEST_P(AnswerSetWireTest, ReadBackGivesTheSameBytesAndIgnoresWhatFollows) {
  MessagePtr message(GetParam().make());
  Bytes bytes = written(*message);
  ASSERT_FALSE(bytes.empty());
  // The good bytes are kept before the junk is added: read() must return their length, not the
  // length of the buffer it was given.
  const Bytes original = bytes;
  bytes.insert(bytes.end(), {0xAB, 0x00, 0xCD, 0xEF});
  MessagePtr decoded(GetParam().blank());
  EXPECT_EQ(decoded->read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(original.size()));
  // Writing the decoded message again and comparing bytes works for every class in the table and
  // needs no list of fields. Values that are not sent, such as a question's answer numbers, escape
  // this check.
  EXPECT_EQ(hex(written(*decoded)), hex(original));
}

TEST_P(AnswerSetWireTest, EveryTruncationFailsCleanly) {
  MessagePtr message(GetParam().make());
  // The factory is passed instead of a message, so that a failed attempt need not leave its
  // half-read state to the next one.
  expectEveryTruncationFails(written(*message), GetParam().blank);
}

TEST_P(AnswerSetWireTest, RandomBytesNeverReadPastTheirLength) {
  // The seed is fixed, which makes a failing round repeatable.
  std::mt19937 random(20260102);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(random() % 120);
    // About one byte in four is arbitrary and the others are 0, 1 or 2. Such small values look
    // like short counts and ends of strings, so reading gets further into the nested forms than
    // with evenly spread bytes. Lengths run from 0 to 119, so an empty buffer is tried as well.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 3);
    MessagePtr decoded(GetParam().blank());
    const int32_t n = decoded->read(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_LE(n, static_cast<int32_t>(bytes.size()));
    // A failed read gives -1 and a good one the number of bytes used; nothing below or beyond that
    // range is allowed.
    EXPECT_GE(n, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, AnswerSetWireTest, testing::ValuesIn(wireCases()),
                         [](const testing::TestParamInfo<WireCase>& c) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must differ within the table.
                           return std::string(c.param.name);
                         });

// Shares only its name with the fixture above: it is a plain TEST and has no parameter.
TEST(AnswerSetWireTest, LongAnswerListsAreSentAsTheirFirst127) {
  std::string xml = "<poll><poll-choices>";
  // All 130 answers have the number 1 and are still kept as separate entries, so the number is no
  // unique key.
  for (int i = 0; i < 130; ++i) xml += "<answer number='1' text='a'/>";
  xml += "</poll-choices></poll>";
  MessagePtr message = fromXml(new PollMessage(), xml.c_str());
  const Bytes bytes = written(*message);
  ASSERT_FALSE(bytes.empty());
  PollMessage decoded;
  EXPECT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  // The count has one byte and readers take 128 or more as no answers at all, so the sender stops
  // at 127, the largest count that can be read back.
  EXPECT_EQ(decoded.getAnswerCount(), 127);
}

}  // namespace
