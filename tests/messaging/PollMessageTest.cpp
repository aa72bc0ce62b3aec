// Polls and their delayed reveal: choices from XML, the XML, field list and trigger texts they
// give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messaging/PollMessage.h"
#include "messaging/PollResultsMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// Answer 2 stands before answer 1, answer 3 has neither text nor mark, and one value each is given
// for points and response. The expected texts below thus show sorting by number and the default
// for whatever is absent.
constexpr char kPoll[] =
    "<poll cid='6' text='P&amp;' duration='20' type='4'><poll-choices>"
    "<answer number='2' text='B' correct='1' email='8'/><answer number='1' text='A'>"
    "<answer-media><medium asset='12345, a.png'/></answer-media></answer>"
    "<answer number='3'/></poll-choices><points correct='3'/>"
    "<response incorrect='no'/></poll>";

// The document is local to this call, so the poll has to keep its own copies of what it reads. The
// result of fromXML() is not checked: a test that needs a successful read must see it in the
// poll's values.
MessagePtr pollFrom(const char* text) {
  auto document = parse(text);
  auto* poll = new PollMessage();
  poll->fromXML(document->getRoot());
  return MessagePtr(poll);
}

// The cast is unchecked, so the message must really be a PollMessage. The reference is good only
// while a MessagePtr still holds the message.
PollMessage& asPoll(const MessagePtr& message) { return static_cast<PollMessage&>(*message); }

// The message made here dies at the end of the statement. Returning std::string by value copies
// the characters before that happens.
std::string trigger(const char* text) { return pollFrom(text)->toATVEFTrigger().c_str(); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PollXmlTest, ReadsChoicesWhateverTheElementsName) {
  // The root is called "anything" and is still read, unlike a question, which refuses any foreign
  // element name.
  MessagePtr message = pollFrom(
      "<anything cid='6' text='P' is-delayed='true'><poll-choices><answer number='2' text='B' "
      "correct='1' email='8'/><answer number='1' text='A'/></poll-choices></anything>");
  const PollMessage& poll = asPoll(message);
  EXPECT_EQ(poll.getItemID(), 6);
  EXPECT_STREQ(poll.getText().c_str(), "P");
  EXPECT_TRUE(poll.isDelayed());
  EXPECT_EQ(poll.getAnswerCount(), 2);
  EXPECT_EQ(poll.getCorrectAnswer(), 2);
  EXPECT_FALSE(poll.getDisplayNumbers());
  EXPECT_TRUE(poll.hasAnswerEmail(2));
  EXPECT_EQ(poll.getAnswerEmail(2), 8);
  // Choice 1 has no "email", and asking for its template gives 0 rather than an error.
  EXPECT_EQ(poll.getAnswerEmail(1), 0);
}

TEST(PollXmlTest, WrittenElement) {
  MessagePtr message = pollFrom(kPoll);
  HVNString text;
  // A positive result means that text was written. The fatal form stops the test here, as the
  // comparison would say nothing about an element that failed.
  ASSERT_GT(message->toXMLString(text), 0);
  // Answers come out as 1, 2, 3 although the XML lists 2, 1, 3. An absent email or response is
  // written as an empty string, absent points as 0, and the ampersand in the text is escaped
  // again. Only answer 1 has a medium, so it alone gets child elements.
  EXPECT_STREQ(text.c_str(),
               "\n<poll text=\"P&amp;\" duration=\"20\" is-delayed=\"0\" cid=\"6\" title=\"\" "
               "alias=\"\" type=\"4\" location=\"0\">\n"
               "  <poll-choices>\n"
               "    <answer text=\"A\" number=\"1\" correct=\"0\" email=\"\">\n"
               "      <answer-media>\n        <medium asset=\"12345, a.png\"/>\n"
               "      </answer-media>\n    </answer>\n"
               "    <answer text=\"B\" number=\"2\" correct=\"1\" email=\"8\"/>\n"
               "    <answer text=\"\" number=\"3\" correct=\"0\" email=\"\"/>\n"
               "  </poll-choices>\n"
               "  <points correct=\"3\" incorrect=\"0\" no-answer=\"0\" participation=\"0\"/>\n"
               "  <response correct=\"\" incorrect=\"no\" no-answer=\"\" participation=\"\"/>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</poll>");
}

TEST(PollFieldListTest, KeysInOrder) {
  MessagePtr message = pollFrom(kPoll);
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  // The content part's keys come first (tested with the content item); then the own keys.
  const std::vector<std::string> all = keys(list);
  ASSERT_EQ(all[0], "MessageType");
  // Should the key be missing, find() gives the end, the range taken from it is empty and the
  // comparison with the expected keys fails.
  const auto own = std::find(all.begin(), all.end(), "PollQuestion");
  const std::vector<std::string> expected = {
      "PollQuestion",  "AnswerCount",      "DisplayNumbers", "Answer1",
      "AnswerImage1",  "Answer2",          "AnswerImage2",   "Answer3",
      "AnswerImage3",  "PollTimeout",      "Duration",       "PollID",
      "Points",        "IncorrectPoints",  "NoAnswerPoints", "ParticipationPoints",
      "CorrectAnswer", "IsDelayed",        "RespCorrect",    "RespIncorrect",
      "RespNoAnswer",  "RespParticipation"};
  EXPECT_EQ(std::vector<std::string>(own, all.end()), expected);
  EXPECT_EQ(list.lookup("MessageType").asInt(), 7);
  EXPECT_EQ(list.lookup("PollID").asInt(), 6);
  EXPECT_EQ(list.lookup("CorrectAnswer").asInt(), 2);
  EXPECT_STREQ(list.lookup("AnswerImage1").asString(), "12345, a.png");
  FieldList taken;
  // A key that is already there makes the insertion fail. "Duration" comes just before "PollID"
  // and has been added by then, while "Points" comes after it and is never reached, so a failed
  // call leaves the list partly filled.
  taken.insert("PollID", 1);
  EXPECT_EQ(message->toFieldList(taken), -1);
  EXPECT_TRUE(taken.contains("Duration"));
  EXPECT_FALSE(taken.contains("Points"));
}

TEST(PollTriggerTest, WholeText) {
  // The string is compared whole, so field order and even the blank before the slash in "text" and
  // "ans_count" are fixed. Of the four responses only the one with text gets a field, whereas
  // points are written even when 0. The correct marks follow in a run of their own after the
  // points.
  EXPECT_EQ(trigger(kPoll),
            "<trigger alias=\"\" starttime=\"\" duration=\"20\" typeID=\"4\" itemID=\"6\"><fields>"
            "<field n=\"location\" v=\"0\"/><field n=\"text\" v=\"P&amp;\" />"
            "<field n=\"ans_count\" v=\"3\" /><field n=\"ans_1_text\" v=\"A\"/>"
            "<field n=\"ans_1_medium_1_cid\" v=\"12345\"/>"
            "<field n=\"ans_1_medium_1_asset\" v=\"12345, a.png\"/>"
            "<field n=\"ans_1_medium_1_location\" v=\"1\"/><field n=\"ans_2_text\" v=\"B\"/>"
            "<field n=\"ans_3_text\" v=\"\"/><field n=\"points_correct\" v=\"3\"/>"
            "<field n=\"points_incorrect\" v=\"0\"/><field n=\"points_no-answer\" v=\"0\"/>"
            "<field n=\"points_participation\" v=\"0\"/><field n=\"ans_1_correct\" v=\"0\"/>"
            "<field n=\"ans_2_correct\" v=\"1\"/><field n=\"ans_3_correct\" v=\"0\"/>"
            "<field n=\"displayNumbers\" v=\"0\"/><field n=\"is-delayed\" v=\"0\"/>"
            "<field n=\"response_incorrect\" v=\"no\"/><field n=\"group_part\" v=\"poll\"/>"
            "</fields></trigger>");
}

TEST(PollTriggerTest, CorrectFieldsByPositionAndNoneWithoutChoices) {
  // The third choice is the marked one, so the run has to read 0, 0, 1: each place in it stands
  // for one choice, not only for the correct one.
  const std::string three = trigger(
      "<poll><poll-choices><answer number='1'/><answer number='2'/>"
      "<answer number='3' correct='1'/></poll-choices></poll>");
  EXPECT_TRUE(contains(three,
                       "<field n=\"ans_1_correct\" v=\"0\"/><field n=\"ans_2_correct\" v=\"0\"/>"
                       "<field n=\"ans_3_correct\" v=\"1\"/>"));
  // With no choices there is no run of correct marks, but the text and the count are still
  // written, one empty and the other 0.
  const std::string none = trigger("<poll/>");
  EXPECT_FALSE(contains(none, "ans_1_correct"));
  EXPECT_TRUE(contains(none, "<field n=\"text\" v=\"\" /><field n=\"ans_count\" v=\"0\" />"));
}

// The asset is pasted into an attribute in single quotes, so it must be given as XML source:
// escaped, and without a single quote. The fields are given in the escaped form the trigger uses.
struct PollCidCase {
  const char* asset;
  const char* fields;  // the medium fields of choice 1, empty when there are none
};

class PollCidTest : public testing::TestWithParam<PollCidCase> {};

// The cut drops the blank and the one character before it, which is the comma in the usual form.
// In "12345, image.jpg" the blank is at index 6, so the first 5 characters, "12345", are the cid.
TEST_P(PollCidTest, CidIsTheAssetUpToTheCharacterBeforeItsFirstBlank) {
  const std::string xml = std::string(
                              "<poll><poll-choices><answer number='1'><answer-media>"
                              "<medium asset='") +
                          GetParam().asset + "'/></answer-media></answer></poll-choices></poll>";
  const std::string text = trigger(xml.c_str());
  const std::string before = "<field n=\"ans_1_text\" v=\"\"/>";
  // What lies between the choice's text field and the first points field is exactly what its
  // medium added. Comparing the slice, not searching for it, lets the cases without a medium
  // demand an empty string.
  const size_t from = text.find(before) + before.size();
  const size_t to = text.find("<field n=\"points_correct\"");
  EXPECT_EQ(text.substr(from, to - from), GetParam().fields);
}

// "image.jpg" has no blank and " image.jpg" has nothing before it. Both yield no cid, and then the
// asset and location fields are left out as well. In the last case the cut is made on the plain
// text "1&2, x", giving "1&2", which is escaped afterwards.
INSTANTIATE_TEST_SUITE_P(
    Assets, PollCidTest,
    testing::Values(PollCidCase{"12345, image.jpg",
                                "<field n=\"ans_1_medium_1_cid\" v=\"12345\"/>"
                                "<field n=\"ans_1_medium_1_asset\" v=\"12345, image.jpg\"/>"
                                "<field n=\"ans_1_medium_1_location\" v=\"1\"/>"},
                    PollCidCase{"image.jpg", ""}, PollCidCase{" image.jpg", ""},
                    // A special character before the blank never splits an entity.
                    PollCidCase{"1&amp;2, x",
                                "<field n=\"ans_1_medium_1_cid\" v=\"1&amp;2\"/>"
                                "<field n=\"ans_1_medium_1_asset\" v=\"1&amp;2, x\"/>"
                                "<field n=\"ans_1_medium_1_location\" v=\"1\"/>"}));

TEST(PollWireTest, OneByteShortOfTheLastResponseFails) {
  MessagePtr message = pollFrom(kPoll);
  const Bytes bytes = written(*message);
  ASSERT_FALSE(bytes.empty());
  // The buffer has the full size even for the call that is told one byte less. A write that
  // overran its limit by that byte would stay inside the vector and show up as a wrong return
  // value.
  Bytes buffer(bytes.size());
  EXPECT_EQ(message->write(buffer.data(), static_cast<int32_t>(bytes.size()) - 1), -1);
  EXPECT_EQ(message->write(buffer.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
}

TEST(DelayedPollTest, RevealTriggerCarriesItsOwnTypeId) {
  MessagePtr message = pollFrom(kPoll);
  // The results are built on the poll and the reveal on the results, so three objects stand in a
  // chain. The checks below look through the whole chain from its outer end.
  MessagePtr results(new PollResultsMessage(asPoll(message)));
  DelayedPollMessage delayed(static_cast<PollResultsMessage&>(*results));
  EXPECT_EQ(delayed.getItemID(), 6);
  // Duration 20 and item 6 come from the poll, but its type 4 does not: the reveal gives 0 here. A
  // question's reveal differs and passes on the question's type.
  EXPECT_STREQ(delayed.toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"20\" typeID=\"0\" itemID=\"6\">"
               "<fields><field n=\"group_part\" v=\"reveal\"/></fields></trigger>");
  FieldList list;
  ASSERT_GE(delayed.toFieldList(list), 0);
  EXPECT_EQ(list.lookup("MessageType").asInt(), 25);
  // The results were made from a poll and never got totals, hence no result keys beyond a count of
  // 0.
  EXPECT_EQ(list.lookup("ResultCount").asInt(), 0);
  // Setting the value on the reveal changes the original poll, which shows that both constructors
  // share the object they are given and do not copy it.
  delayed.setPulledContentRequestId("r");
  EXPECT_STREQ(asPoll(message).getPulledContentRequestId().c_str(), "r");
}

TEST(DelayedPollTest, WrittenElementReadsBackThePollAndTotals) {
  auto document = parse(
      "<poll cid='6' text='P'><poll-choices><answer number='1' text='A' votes='3'/>"
      "<answer number='2' text='B' votes='1'/></poll-choices></poll>");
  DelayedPollMessage delayed;
  ASSERT_GT(delayed.fromXML(document->getRoot()), 0);
  HVNString text;
  ASSERT_GT(delayed.toXMLString(text), 0);
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(std::string(text.c_str()).rfind("\n<delayed-poll-results text=\"P\"", 0), 0u);
  auto written = AdvXMLParser::Document::parse(text);
  DelayedPollMessage back;
  ASSERT_GT(back.fromXML(written->getRoot()), 0);
  EXPECT_EQ(back.getItemID(), 6);
  EXPECT_EQ(back.getResults().getPoll().getAnswerCount(), 2);
  EXPECT_EQ(back.getResults().getTotals().count(), 2);
  HVNString again;
  back.toXMLString(again);
  // Equal texts after a second writing cover every attribute and total in one comparison, beyond
  // those checked singly above.
  EXPECT_STREQ(again.c_str(), text.c_str());
}

}  // namespace
