// Questions and their delayed reveal: answers from XML, the XML, field list and trigger texts
// they give, and the binary reading of answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messaging/QuestionMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// The answers are out of order, and the choices include an element that is not an answer. The
// number 9 of that element must appear nowhere in the results.
constexpr char kQuestion[] =
    "<question cid='5' text='Q' duration='30' is-delayed='1'><question-choices>"
    "<answer number='2' text='B' correct='1' email='77'>"
    "<answer-media><medium asset='i 7'/></answer-media></answer>"
    "<answer number='1' text='A'/><other number='9'/></question-choices>"
    "<points correct='10' incorrect='-1' participation='2'/><response correct='r'/></question>";

MessagePtr questionFrom(const char* text) {
  auto document = parse(text);
  auto* question = new QuestionMessage();
  question->fromXML(document->getRoot());
  return MessagePtr(question);
}

QuestionMessage& asQuestion(const MessagePtr& message) {
  return static_cast<QuestionMessage&>(*message);
}

// The priority of a list entry is the answer's number, so the pairs show both the order of the
// list and the numbers that produced it.
std::vector<std::pair<int32_t, std::string>> answers(const QuestionMessage& question) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (AnswerSet::Answers::ConstIterator it(question.getAnswers()); !it.isDone(); it.Step()) {
    out.emplace_back(it.iterator().priority, it.iterator().value.text.c_str());
  }
  return out;
}

TEST(QuestionXmlTest, ReadsAnswersInNumberOrderAndTheCorrectOne) {
  MessagePtr message = questionFrom(kQuestion);
  const QuestionMessage& question = asQuestion(message);
  EXPECT_STREQ(question.getText().c_str(), "Q");
  EXPECT_EQ(question.getDuration(), 30);
  EXPECT_TRUE(question.isDelayed());
  // The list is sorted by number and "other" has been skipped, although it has a number like an
  // answer.
  EXPECT_EQ(answers(question), (std::vector<std::pair<int32_t, std::string>>{{1, "A"}, {2, "B"}}));
  EXPECT_EQ(question.getCorrectAnswer(), 2);
  EXPECT_EQ(question.getRewardPoints(AnswerRewards::kIncorrect), -1);
  EXPECT_EQ(question.getRewardPoints(AnswerRewards::kNoAnswer), 0);
  EXPECT_STREQ(question.getResponseText(AnswerRewards::kCorrect).c_str(), "r");
  EXPECT_TRUE(question.hasAnswerEmail(2));
  EXPECT_EQ(question.getAnswerEmail(2), 77);
  EXPECT_FALSE(question.hasAnswerEmail(1));
  // No answer has the number 9. The lookup gives 0, the same as for an answer without a template,
  // so only hasAnswerEmail() is a direct test for one.
  EXPECT_EQ(question.getAnswerEmail(9), 0);
}

TEST(QuestionXmlTest, LaterCorrectAnswerWinsAndBothKeepTheirFlag) {
  // Answer 5 comes first in the document and answer 3 second. The later one in document order
  // wins, not the one with the higher number. Its "correct" is 2, and any such non-zero value is
  // stored as 1.
  MessagePtr message = questionFrom(
      "<question><question-choices><answer number='5' correct='1'/>"
      "<answer number='3' correct='2'/></question-choices></question>");
  const QuestionMessage& question = asQuestion(message);
  EXPECT_EQ(question.getCorrectAnswer(), 3);
  for (AnswerSet::Answers::ConstIterator it(question.getAnswers()); !it.isDone(); it.Step()) {
    EXPECT_EQ(it.iterator().value.correct, 1);
  }
  EXPECT_FALSE(question.hasAnswerEmail(5));  // no answer had a mail template
}

TEST(QuestionXmlTest, OnlyQuestionElementsAreRead) {
  auto document = parse("<delayed-trivia cid='5' text='Q'/>");
  QuestionMessage question;
  // Zero means that nothing was read. The element has a "cid" and a "text", and the question must
  // stay as it was made, without taking over either.
  EXPECT_EQ(question.fromXML(document->getRoot()), 0);
  EXPECT_EQ(question.getItemID(), 0);
  EXPECT_STREQ(question.getText().c_str(), "");
}

TEST(QuestionXmlTest, ASecondReadReplacesTheAnswers) {
  MessagePtr message = questionFrom(kQuestion);
  auto again = parse(
      "<question><question-choices><answer number='4' text='D'/>"
      "</question-choices></question>");
  // The same object reads a second element. The old answers are dropped as a whole and not merged
  // by number, or 1 and 2 would still be there beside 4.
  message->fromXML(again->getRoot());
  EXPECT_EQ(answers(asQuestion(message)), (std::vector<std::pair<int32_t, std::string>>{{4, "D"}}));
  EXPECT_STREQ(asQuestion(message).getText().c_str(), "Q");  // absent values stay
}

TEST(QuestionXmlTest, ManyMailAnswersNeverCountBackToNone) {
  std::string text = "<question><question-choices>";
  // 256 is the first count at which one byte returns to 0. A counter of that size would then claim
  // that no answer has a mail template, though all of them do.
  for (int i = 0; i < 256; ++i) text += "<answer number='1' email='3'/>";
  text += "</question-choices></question>";
  MessagePtr message = questionFrom(text.c_str());
  EXPECT_TRUE(asQuestion(message).hasAnswerEmail(1));
  EXPECT_EQ(asQuestion(message).getAnswerEmail(1), 3);
}

TEST(QuestionXmlTest, WrittenElementReadsBackTheSame) {
  MessagePtr message = questionFrom(kQuestion);
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  // Answers are in number order and the element "other" is gone. An absent email is written as an
  // empty string, but missing points as 0.
  EXPECT_STREQ(text.c_str(),
               "\n<question text=\"Q\" duration=\"30\" is-delayed=\"1\" cid=\"5\" title=\"\" "
               "alias=\"\" type=\"0\" location=\"0\">\n"
               "  <question-choices>\n"
               "    <answer number=\"1\" text=\"A\" email=\"\" correct=\"0\"/>\n"
               "    <answer number=\"2\" text=\"B\" email=\"77\" correct=\"1\">\n"
               "      <answer-media>\n        <medium asset=\"i 7\"/>\n      </answer-media>\n"
               "    </answer>\n  </question-choices>\n"
               "  <points correct=\"10\" incorrect=\"-1\" no-answer=\"0\" participation=\"2\"/>\n"
               "  <response correct=\"r\" incorrect=\"\" no-answer=\"\" participation=\"\"/>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</question>");
  MessagePtr back = questionFrom(text.c_str());
  HVNString again;
  back->toXMLString(again);
  // The first text was checked literally, so equality here proves that reading it back lost
  // nothing that gets written.
  EXPECT_STREQ(again.c_str(), text.c_str());
  EXPECT_TRUE(asQuestion(back).hasAnswerEmail(2));
}

TEST(QuestionFieldListTest, KeysInOrder) {
  MessagePtr message = questionFrom(kQuestion);
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  // The content part's keys come first (tested with the content item); then the own keys.
  const std::vector<std::string> all = keys(list);
  ASSERT_EQ(all[0], "MessageType");
  const auto own = std::find(all.begin(), all.end(), "QuestionCount");
  // Values are listed twice, under a key with the question's number and under a bare one. The
  // numbered key comes first from "Question1" to "Duration1"; for "IsDelayed" and "AnswerCount" it
  // comes second. Answers follow the same pattern, but their images have a bare key only. The
  // order decides which keys are left behind after a failure.
  const std::vector<std::string> expected = {"QuestionCount",
                                             "Question1",
                                             "Question",
                                             "CorrectAnswer1",
                                             "CorrectAnswer",
                                             "QuestionID1",
                                             "QuestionID",
                                             "Points1",
                                             "Points",
                                             "IncorrectPoints1",
                                             "IncorrectPoints",
                                             "NoAnswerPoints1",
                                             "NoAnswerPoints",
                                             "ParticipationPoints1",
                                             "ParticipationPoints",
                                             "Duration1",
                                             "Duration",
                                             "IsDelayed",
                                             "IsDelayed1",
                                             "AnswerCount",
                                             "AnswerCount1",
                                             "Question1Answer1",
                                             "Answer1",
                                             "AnswerImage1",
                                             "Question1Answer2",
                                             "Answer2",
                                             "AnswerImage2",
                                             "RespCorrect",
                                             "RespIncorrect",
                                             "RespNoAnswer",
                                             "RespParticipation"};
  EXPECT_EQ(std::vector<std::string>(own, all.end()), expected);
  EXPECT_EQ(list.lookup("MessageType").asInt(), 9);
  EXPECT_EQ(list.lookup("CorrectAnswer").asInt(), 2);
  EXPECT_EQ(list.lookup("QuestionID1").asInt(), 5);
  EXPECT_EQ(list.lookup("IncorrectPoints").asInt(), -1);
  EXPECT_STREQ(list.lookup("Answer2").asString(), "B");
  EXPECT_STREQ(list.lookup("AnswerImage2").asString(), "i 7");
  EXPECT_STREQ(list.lookup("RespCorrect").asString(), "r");
}

TEST(QuestionFieldListTest, AKeyAlreadyThereFailsAfterTheKeysBeforeIt) {
  MessagePtr message = questionFrom(kQuestion);
  FieldList list;
  // "Points1" goes in just before the clash on "Points" and stays, since nothing is rolled back.
  // Everything from "IncorrectPoints1" on is missing. A caller must not use the list after -1.
  list.insert("Points", 1);
  EXPECT_EQ(message->toFieldList(list), -1);
  EXPECT_TRUE(list.contains("Points1"));
  EXPECT_FALSE(list.contains("IncorrectPoints1"));
  EXPECT_EQ(message->fromFieldList(list), -1);
}

TEST(QuestionTriggerTest, WholeText) {
  MessagePtr message = questionFrom(kQuestion);
  // Here the texts and media of the answers come after the points, correct marks and responses,
  // whereas a poll puts them before the points. The asset "i 7" gives the cid "7", the part behind
  // the blank. Only the response that has text gets a field.
  EXPECT_STREQ(
      message->toATVEFTrigger().c_str(),
      "<trigger alias=\"\" starttime=\"\" duration=\"30\" typeID=\"0\" itemID=\"5\"><fields>"
      "<field n=\"location\" v=\"0\"/><field n=\"text\" v=\"Q\"/>"
      "<field n=\"ans_count\" v=\"2\"/><field n=\"points_correct\" v=\"10\"/>"
      "<field n=\"points_incorrect\" v=\"-1\"/><field n=\"points_no-answer\" v=\"0\"/>"
      "<field n=\"points_participation\" v=\"2\"/><field n=\"ans_1_correct\" v=\"0\"/>"
      "<field n=\"ans_2_correct\" v=\"1\"/><field n=\"is-delayed\" v=\"1\"/>"
      "<field n=\"response_correct\" v=\"r\"/><field n=\"ans_1_text\" v=\"A\"/>"
      "<field n=\"ans_2_text\" v=\"B\"/><field n=\"ans_2_medium_1_cid\" v=\"7\"/>"
      "<field n=\"ans_2_medium_1_asset\" v=\"i 7\"/>"
      "<field n=\"ans_2_medium_1_location\" v=\"1\"/>"
      "<field n=\"group_part\" v=\"question\"/></fields></trigger>");
}

TEST(QuestionTriggerTest, EmptyTextsGiveNoFieldsButTheCount) {
  QuestionMessage question;
  const std::string text = question.toATVEFTrigger().c_str();
  // The empty text has no field at all, unlike in a poll's trigger, where it is written with an
  // empty value.
  EXPECT_EQ(text.find("n=\"text\""), std::string::npos);
  EXPECT_EQ(text.find("response_"), std::string::npos);
  EXPECT_NE(text.find("<field n=\"ans_count\" v=\"0\"/>"), std::string::npos);
}

// The asset is XML source for an attribute in single quotes; the other two are the escaped values
// expected in the trigger.
struct CidCase {
  const char* asset;
  const char* cidField;    // the value of the cid field
  const char* assetField;  // the value of the asset field
};

class QuestionCidTest : public testing::TestWithParam<CidCase> {};

// The cid is what follows the first blank, so "image.png 1234" gives "1234". A question takes the
// part behind the blank where a poll takes the part before it. Without a blank the whole asset
// serves as cid and the medium fields are still written.
TEST_P(QuestionCidTest, CidIsTheAssetAfterItsFirstBlank) {
  const std::string xml = std::string(
                              "<question><question-choices><answer number='1'>"
                              "<answer-media><medium asset='") +
                          GetParam().asset +
                          "'/></answer-media></answer></question-choices></question>";
  MessagePtr message = questionFrom(xml.c_str());
  const std::string text = message->toATVEFTrigger().c_str();
  // Both fields are searched for as one string, which also fixes that the asset follows the cid
  // directly. On failure the whole trigger is printed.
  EXPECT_NE(
      text.find(std::string("<field n=\"ans_1_medium_1_cid\" v=\"") + GetParam().cidField +
                "\"/><field n=\"ans_1_medium_1_asset\" v=\"" + GetParam().assetField + "\"/>"),
      std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Assets, QuestionCidTest,
    testing::Values(CidCase{"image.png 1234", "1234", "image.png 1234"},
                    CidCase{"image.png", "image.png", "image.png"},
                    // A special character before the blank never splits an entity.
                    CidCase{"a&amp;b 12", "12", "a&amp;b 12"},
                    CidCase{"a b&lt;c", "b&lt;c", "a b&lt;c"}));

TEST(QuestionTriggerTest, PercentSignsAreCopied) {
  // If the text were used as a printf format, "%s" and "%d" would read arguments that nobody
  // passed. The second answer checks that the text after them is still complete.
  MessagePtr message = questionFrom(
      "<question><question-choices><answer number='1' text='50%s %d'/>"
      "<answer number='2' text='x'/></question-choices></question>");
  const std::string text = message->toATVEFTrigger().c_str();
  EXPECT_NE(text.find("<field n=\"ans_1_text\" v=\"50%s %d\"/><field n=\"ans_2_text\" v=\"x\"/>"),
            std::string::npos);
}

TEST(QuestionWireTest, AnswersReadAreNumberedInOrderWithoutFlags) {
  MessagePtr message = questionFrom(
      "<question><question-choices><answer number='7' text='a'/><answer number='8' text='b'/>"
      "<answer number='9' text='c' correct='1'/></question-choices></question>");
  const Bytes bytes = written(*message);
  QuestionMessage decoded;
  ASSERT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  // The numbers 7, 8 and 9 are not part of the binary form, so the reader numbers the answers from
  // 1 in the order they come. The flags are not sent either.
  EXPECT_EQ(answers(decoded),
            (std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}}));
  for (AnswerSet::Answers::ConstIterator it(decoded.getAnswers()); !it.isDone(); it.Step()) {
    EXPECT_EQ(it.iterator().value.correct, 0);
  }
  // The number of the correct answer is a field of its own and arrives unchanged as 9, the number
  // from the XML, whatever the answers are numbered now.
  EXPECT_EQ(decoded.getCorrectAnswer(), 9);
}

TEST(QuestionWireTest, CountOf128OrMoreReadsNoAnswers) {
  QuestionMessage question;
  Bytes bytes = written(question);
  // type 2, content part 16, text 1, five numbers 20, correct answer and flag 2: the count.
  ASSERT_EQ(bytes.size(), 2u + 16u + 1u + 20u + 2u + 1u + 4u);
  // The offset is the sum of the parts before the count: 2 + 16 + 1 + 20 + 2 = 41. A new field
  // ahead of it would move it, which the size check above is there to catch. The value is 128, the
  // first one past the largest count that is accepted.
  bytes[41] = 0x80;
  // These four bytes would pass for the text and image strings of answers. They must be left
  // unread, so the result is the buffer's size minus 4.
  bytes.insert(bytes.end(), {'a', 0, 'b', 0});
  QuestionMessage decoded;
  EXPECT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()) - 4);
  EXPECT_EQ(decoded.getAnswerCount(), 0);
}

TEST(DelayedQuestionTest, RevealTriggerCarriesTheQuestionsIds) {
  // Type 3, duration 9 and item 42 all reach the reveal's trigger. A poll's reveal takes over the
  // duration and item but not the type.
  MessagePtr message = questionFrom("<question cid='42' type='3' duration='9' text='Q'/>");
  DelayedQuestionMessage delayed(asQuestion(message));
  EXPECT_EQ(delayed.getItemID(), 42);
  EXPECT_STREQ(delayed.toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"9\" typeID=\"3\" itemID=\"42\">"
               "<fields><field n=\"group_part\" v=\"reveal\"/></fields></trigger>");
  FieldList list;
  ASSERT_GE(delayed.toFieldList(list), 0);
  EXPECT_EQ(list.lookup("MessageType").asInt(), 26);
  EXPECT_EQ(list.lookup("QuestionID").asInt(), 42);
  // Fails even with a list that this message has just filled itself, so the field list works in
  // one direction only.
  EXPECT_EQ(delayed.fromFieldList(list), -1);
}

TEST(DelayedQuestionTest, SharesItsQuestionAndItsCopyDoesNot) {
  MessagePtr message = questionFrom(kQuestion);
  // Held by a bare pointer because the test gives it up by hand further down; the copy belongs to
  // a MessagePtr as usual.
  auto* delayed = new DelayedQuestionMessage(asQuestion(message));
  MessagePtr copy(delayed->clone());
  auto& copied = static_cast<DelayedQuestionMessage&>(*copy);
  // The copy has a question of its own at another address, and the equal bytes show that it is a
  // full copy and not an empty one.
  EXPECT_NE(&copied.getQuestion(), &asQuestion(message));
  EXPECT_EQ(hex(written(copied.getQuestion())), hex(written(asQuestion(message))));
  // Set through the reveal, the name appears in the original question, as both are the same
  // object. The copy's question keeps its empty name.
  delayed->setPulledContentName("n");
  EXPECT_STREQ(asQuestion(message).getPulledContentName().c_str(), "n");
  EXPECT_STREQ(copied.getQuestion().getPulledContentName().c_str(), "");
  // Dropping the reveal gives back only its own hold. If it destroyed the question, the next line
  // would read freed memory.
  delayed->release();  // the question lives on in its other holder
  EXPECT_EQ(asQuestion(message).getItemID(), 5);
}

TEST(DelayedQuestionTest, DelayedTriviaElementLeavesTheQuestionEmpty) {
  auto document = parse(kQuestion);
  auto trivia = parse("<delayed-trivia cid='5' text='Q'/>");
  DelayedQuestionMessage delayed;
  // The reveal passes the element on to its question, which takes only its own element name.
  // Nothing is read, and the reveal can still be filled by a later call.
  EXPECT_EQ(delayed.fromXML(trivia->getRoot()), 0);
  EXPECT_EQ(delayed.getItemID(), 0);
  EXPECT_GT(delayed.fromXML(document->getRoot()), 0);
  EXPECT_EQ(delayed.getQuestion().getAnswerCount(), 2);
  HVNString text;
  ASSERT_GT(delayed.toXMLString(text), 0);
  // The reveal is written under its own root name while its question is read from a "question"
  // element, so the two directions use different names.
  EXPECT_EQ(std::string(text.c_str()).rfind("\n<delayed-trivia text=\"Q\"", 0), 0u);
}

}  // namespace
