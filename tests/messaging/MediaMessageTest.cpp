// The media content messages: animation, match, active image, generic trigger and image list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/ActiveImageMessage.h"
#include "messaging/AnimationMessage.h"
#include "messaging/EventTriggerMessage.h"
#include "messaging/ImageListMessage.h"
#include "messaging/MatchMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// Makes an animation whose frame numbers run 3, 1 and then none, with the last frame in an element
// called "x". This lets the tests tell document order from number order and shows that the
// element's name is not checked. Each of the four rewards has its own value, so a mix-up between
// them would show.
AnimationMessage* animation() {
  return readXml<AnimationMessage>(
      "<animation cid='6' text='Go' duration='12'><frames rate='25'>"
      "<frame number='3' image='c.png' points='3'/><frame number='1' image='a.png' points='-1'/>"
      "<x image='b.png'/></frames>"
      "<points correct='10' incorrect='-2' no-answer='1' participation='4'/>"
      "<response correct='yes' incorrect='no' no-answer='late' participation='thanks'/>"
      "</animation>");
}

// Makes a match with two items. The numbers 300 and 200 are chosen because they do not fit in a
// signed byte, and the second item leaves out everything but its left number to cover the
// defaults.
MatchMessage* match() {
  return readXml<MatchMessage>(
      "<match cid='7' text='Pair' duration='30'><items rate='0'>"
      "<item left_number='1' right_number='300' left_image='li' right_image='ri' "
      "left_text='lt' right_text='rt'/><item left_number='200'/></items>"
      "<points correct='5'/></match>");
}

// Adds the images out of order, with a negative key and with "a" and "b" under the same key (1,
// 9), so that both the sorting and the handling of equal keys can be seen.
ImageListMessage* imageList() {
  auto* list = new ImageListMessage();
  list->addImage(2, 5, "d");
  list->addImage(1, 9, "a");
  list->addImage(2, 1, "c");
  list->addImage(1, 9, "b");
  list->addImage(-1, 30000, "first");
  list->addImage(0, 0, "zero");
  return list;
}

// Writes each entry as "first,second:value" in the order the list holds them, so that a comparison
// checks the keys and the order together.
std::vector<std::string> images(const ImageListMessage& list) {
  std::vector<std::string> out;
  for (ImageListMessage::Images::ConstIterator it(list.getImages()); !it.isDone(); it.Step()) {
    const auto& entry = it.iterator();
    out.push_back(std::to_string(entry.priority.first) + "," +
                  std::to_string(entry.priority.second) + ":" + entry.value.c_str());
  }
  return out;
}

class MediaWireTest : public testing::TestWithParam<WireSample> {};

TEST_P(MediaWireTest, BinaryForm) { checkWireForm(GetParam()); }

// The layout repeats one row for each element held: three "s4" for the frames, two "11ssss" for
// the match items and six "22s" for the images. The active image and the event trigger share one
// layout, as both carry nothing beyond the common content.
INSTANTIATE_TEST_SUITE_P(
    Classes, MediaWireTest,
    testing::Values(wireSample<AnimationMessage>("Animation", animation,
                                                 "s444444ssss1"
                                                 "s4"
                                                 "s4"
                                                 "s4"),
                    wireSample<MatchMessage>("Match", match,
                                             "s44444ssss1"
                                             "11ssss"
                                             "11ssss"),
                    wireSample<ActiveImageMessage>(
                        "ActiveImage",
                        [] { return readXml<ActiveImageMessage>("<x cid='2' title='t'/>"); },
                        "4s11sssss22"),
                    wireSample<EventTriggerMessage>(
                        "EventTrigger", [] { return new EventTriggerMessage(); }, "4s11sssss22"),
                    wireSample<ImageListMessage>("ImageList", imageList,
                                                 "2"
                                                 "22s"
                                                 "22s"
                                                 "22s"
                                                 "22s"
                                                 "22s"
                                                 "22s"),
                    wireSample<ImageListMessage>(
                        "EmptyImageList", [] { return new ImageListMessage(); }, "2",
                        "00 21 00 00 00 05 00 3C")),
    sampleName);

TEST(MediaWireTest, RandomBytesStayInBounds) {
  checkRandomBytes([] { return new AnimationMessage(); }, 31);
  checkRandomBytes([] { return new MatchMessage(); }, 32);
  checkRandomBytes([] { return new ImageListMessage(); }, 33);
}

TEST(ImageListTest, SentInKeyOrderEqualKeysAsAdded) {
  MessagePtr message(imageList());
  const auto& list = static_cast<const ImageListMessage&>(*message);
  // Sorted by the first number, then by the second, so -1 comes before 0 and "c" (2, 1) before "d"
  // (2, 5). For the equal keys, "a" stays ahead of "b" because it was added first.
  const std::vector<std::string> expected = {"-1,30000:first", "0,0:zero", "1,9:a",
                                             "1,9:b",          "2,1:c",    "2,5:d"};
  EXPECT_EQ(images(list), expected);
  const Bytes bytes = written(list);
  // 00 21 is the message's id and 00 06 the number of images. FF FF is the priority -1 and 75 30
  // is 30000, both in two bytes with the high one first, and then the text "first" starts with 66
  // 69, with no length in front of it.
  EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + 10)), "00 21 00 06 FF FF 75 30 66 69");
  ImageListMessage decoded;
  ASSERT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(images(decoded), expected);
  // Two bytes for the id and two for the count, then 5 for each entry: two numbers of two bytes
  // and one byte beyond the letters of the text. The letters add 13 and the end of the message 4,
  // which makes 51.
  EXPECT_EQ(list.computeWireSize(), 2 + 2 + 6 * 5 + 5 + 4 + 1 + 1 + 1 + 1 + 4);
  FieldList fields;
  // An image list has no field list, XML or trigger form. The first three calls report this with
  // -1, while the trigger is an empty text, so a caller has to check its length.
  EXPECT_EQ(message->toFieldList(fields), -1);
  EXPECT_EQ(message->fromFieldList(fields), -1);
  EXPECT_EQ(message->fromXML(parse("<x/>")->getRoot()), -1);
  EXPECT_EQ(message->toATVEFTrigger().length(), 0u);
  MessagePtr copy(message->clone());
  EXPECT_EQ(images(static_cast<const ImageListMessage&>(*copy)), expected);
}

TEST(ImageListTest, ANegativeCountReadsNoEntries) {
  // The count 80 00 is -32768 as a signed 16-bit number. The read ends after the count and returns
  // 4, leaving the last two bytes alone, so a negative count must not be turned into a large
  // unsigned one before the loop.
  const uint8_t bytes[] = {0x00, 0x21, 0x80, 0x00, 0x00, 0x01};
  ImageListMessage list;
  EXPECT_EQ(list.read(bytes, sizeof bytes), 4);
  EXPECT_EQ(list.getImages().count(), 0);
}

TEST(AnimationTest, FramesInDocumentOrderAndRewards) {
  MessagePtr message(animation());
  const auto& anim = static_cast<const AnimationMessage&>(*message);
  EXPECT_EQ(anim.getFrameRate(), 25);
  EXPECT_EQ(anim.getDuration(), 12);
  ASSERT_EQ(anim.getFrames().count(), 3);
  TList<AnimationMessage::AnimationFrame>::ConstIterator it(anim.getFrames());
  // The first frame held is the one numbered 3: the "number" attribute does not sort the frames.
  EXPECT_STREQ(it.iterator().image.c_str(), "c.png");
  EXPECT_EQ(anim.getRewardPoints(AnswerRewards::kIncorrect), -2);
  EXPECT_EQ(anim.getRewardPoints(AnswerRewards::kParticipation), 4);
  EXPECT_STREQ(anim.getResponseText(AnswerRewards::kNoAnswer).c_str(), "late");
  // A "frames" without "rate" adds no frames and keeps the rate.
  MessagePtr rateless(
      readXml<AnimationMessage>("<animation><frames><frame image='a.png'/></frames></animation>"));
  const auto& none = static_cast<const AnimationMessage&>(*rateless);
  EXPECT_EQ(none.getFrames().count(), 0);
  EXPECT_EQ(none.getFrameRate(), 0);
  // Frames read again are appended to those held.
  message->fromXML(parse("<other><frames rate='5'><f image='z'/></frames></other>")->getRoot());
  // Three frames held and one new one make 4. The root is called "other" and its frames are still
  // read, so this reader does not insist on its own element name.
  EXPECT_EQ(anim.getFrames().count(), 4);
  EXPECT_EQ(anim.getFrameRate(), 5);
}

// The numbers written are positions in the held list, so the frame that came in as 3 goes out as
// 1. The "points" and "response" elements are left out of the XML, which means that reading this
// text back does not restore the rewards.
TEST(AnimationTest, WrittenFramesAreRenumberedAndRewardsStayHome) {
  MessagePtr message(animation());
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  EXPECT_STREQ(text.c_str(),
               "\n<animation text=\"Go\" duration=\"12\" cid=\"6\" title=\"\" alias=\"\" "
               "type=\"0\" location=\"0\">\n"
               "  <frames rate=\"25\">\n"
               "    <frame number=\"1\" image=\"c.png\" points=\"3\"/>\n"
               "    <frame number=\"2\" image=\"a.png\" points=\"-1\"/>\n"
               "    <frame number=\"3\" image=\"b.png\" points=\"0\"/>\n"
               "  </frames>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</animation>");
  EXPECT_EQ(message->toATVEFTrigger().length(), 0u);
}

TEST(AnimationTest, FieldList) {
  MessagePtr message(animation());
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  std::vector<std::string> names = keys(list);
  // The frame keys come in pairs numbered from 1, right after the count, so that a reader knows
  // how many to look up. "Points" holds the reward for a correct answer, and unlike the XML the
  // field list does carry the rewards.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 10, names.end()),
            (std::vector<std::string>{"Text", "ID", "Duration", "FrameRate", "FrameCount",
                                      "FrameImage1", "FramePoints1", "FrameImage2", "FramePoints2",
                                      "FrameImage3", "FramePoints3", "Points", "IncorrectPoints",
                                      "NoAnswerPoints", "ParticipationPoints", "RespCorrect",
                                      "RespIncorrect", "RespNoAnswer", "RespParticipation"}));
  EXPECT_EQ(list.lookup("FrameCount").asInt(), 3);
  EXPECT_STREQ(list.lookup("FrameImage2").asString(), "a.png");
  EXPECT_EQ(list.lookup("Points").asInt(), 10);
  EXPECT_STREQ(list.lookup("RespParticipation").asString(), "thanks");
  EXPECT_EQ(message->fromFieldList(list), -1);
  FieldList taken;
  // Differs from "FrameRate" in letter case alone, so the filler fails partway through its own
  // keys, after the common ones have gone in.
  taken.insert("framerate", 1);
  EXPECT_EQ(message->toFieldList(taken), -1);
}

TEST(AnimationTest, VisitsItsFramesNotItsMedia) {
  MessagePtr message(animation());
  auto& anim = static_cast<AnimationMessage&>(*message);
  // A medium is added to the common content so that the visitor could see it. The visitor gets
  // just the three frames, each with its image name, an empty second part and 0.
  anim.addMedium({"image 1", "u", 2});
  RecordingVisitor visitor;
  anim.visitMedia(visitor);
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"c.png||0", "a.png||0", "b.png||0"}));
  MessagePtr copy(message->clone());
  // Comparing the bytes of both messages checks that the clone carries everything the wire form
  // holds, the added medium being no reason for them to differ.
  EXPECT_EQ(hex(written(*copy)), hex(written(*message)));
}

TEST(MatchTest, ItemsNeedARateAndNumbersKeepTheirLowByte) {
  MessagePtr message(match());
  const auto& game = static_cast<const MatchMessage&>(*message);
  ASSERT_EQ(game.getItems().count(), 2);
  TList<MatchMessage::MatchItem>::ConstIterator it(game.getItems());
  // Item numbers are kept in one signed byte: 300 - 256 = 44. In the same way 200 becomes 200 -
  // 256 = -56, which the tests below expect in the XML and the field list.
  EXPECT_EQ(it.iterator().rightNumber, 44);
  EXPECT_STREQ(it.iterator().rightText.c_str(), "rt");
  EXPECT_EQ(game.getRewardPoints(AnswerRewards::kCorrect), 5);
  EXPECT_EQ(game.getRewardPoints(AnswerRewards::kIncorrect), 0);
  MessagePtr rateless(
      readXml<MatchMessage>("<match><items><item left_number='1'/></items></match>"));
  // Without a "rate" attribute the items are skipped altogether, although the element does hold
  // one.
  EXPECT_EQ(static_cast<const MatchMessage&>(*rateless).getItems().count(), 0);
  // Items read again replace those held.
  message->fromXML(parse("<match><items rate=''><item/></items></match>")->getRoot());
  // An empty rate='' is enough, since the attribute has to be present but needs no value. The
  // single new item replaces the two held, where an animation would have appended it.
  EXPECT_EQ(game.getItems().count(), 1);
}

TEST(MatchTest, WrittenMatchReadsBackWithoutItems) {
  MessagePtr message(match());
  HVNString text;
  ASSERT_GT(message->toXMLString(text), 0);
  EXPECT_STREQ(text.c_str(),
               "\n<match text=\"Pair\" duration=\"30\" cid=\"7\" title=\"\" alias=\"\" type=\"0\" "
               "location=\"0\">\n"
               "  <items>\n"
               "    <item left_number=\"1\" right_number=\"44\" left_image=\"li\" "
               "right_image=\"ri\" left_text=\"lt\" right_text=\"rt\"/>\n"
               "    <item left_number=\"-56\" right_number=\"0\" left_image=\"\" right_image=\"\" "
               "left_text=\"\" right_text=\"\"/>\n"
               "  </items>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</match>");
  MatchMessage again;
  ASSERT_GE(again.fromXML(parse(text.c_str())->getRoot()), 0);
  // The written "items" element has no "rate", and the reader skips items without one. The text
  // and the other attributes come back, but the items do not survive a round trip through XML.
  EXPECT_EQ(again.getItems().count(), 0);
  EXPECT_STREQ(again.getText().c_str(), "Pair");
  EXPECT_EQ(message->toATVEFTrigger().length(), 0u);
}

TEST(MatchTest, FieldList) {
  MessagePtr message(match());
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  std::vector<std::string> names = keys(list);
  EXPECT_EQ(
      std::vector<std::string>(names.begin() + 10, names.begin() + 20),
      (std::vector<std::string>{"Text", "ID", "Duration", "ItemCount", "LeftNum1", "RightNum1",
                                "LeftImage1", "RightImage1", "LeftText1", "RightText1"}));
  // Ten common keys, then Text, ID, Duration and ItemCount, six keys for each of the two items,
  // and eight for the rewards: four for points and four for texts. That makes 34.
  EXPECT_EQ(names.size(), 10u + 4 + 12 + 8);
  EXPECT_EQ(list.lookup("LeftNum2").asInt(), -56);
  EXPECT_EQ(list.lookup("RightNum1").asInt(), 44);
  EXPECT_EQ(names.back(), "RespParticipation");
  EXPECT_EQ(message->fromFieldList(list), -1);
}

TEST(ContentOnlyTest, ActiveImageReadsAnyElementAndAcceptsAFieldList) {
  MessagePtr message(readXml<ActiveImageMessage>("<anything cid='5' type='29' title='A&amp;B'/>"));
  EXPECT_TRUE(message->isMarked());
  FieldList list;
  // The list is empty and the call still returns 1, so this class accepts a field list without
  // requiring a key. The event trigger below returns 0 for the same input; both count as success.
  EXPECT_EQ(message->fromFieldList(list), 1);
  ASSERT_GE(message->toFieldList(list), 0);
  // These ten are the common content keys that the other field list tests skip with their offset
  // of 10.
  EXPECT_EQ(keys(list).size(), 10u);
  // The title was unescaped when the XML was read, so the ampersand has to be escaped again here,
  // once and not twice.
  EXPECT_STREQ(message->toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"29\" itemID=\"5\">"
               "<fields><field n=\"title\" v=\"A&amp;B\"/><field n=\"location\" v=\"0\"/>"
               "</fields></trigger>");
  MessagePtr copy(message->clone());
  EXPECT_EQ(copy->toATVEFTrigger(), message->toATVEFTrigger());
  EXPECT_EQ(copy->getType(), OVMessage::kActiveImage);
}

TEST(ContentOnlyTest, EventTriggerReadsOnlyATrigger) {
  EventTriggerMessage trigger;
  EXPECT_FALSE(trigger.isMarked());
  // The wrong element is refused before its cid is stored, so the item id stays 0. An active
  // image, by contrast, takes any element.
  EXPECT_EQ(trigger.fromXML(parse("<active-image cid='5'/>")->getRoot()), -1);
  EXPECT_EQ(trigger.getItemID(), 0);
  ASSERT_GE(trigger.fromXML(parse("<trigger cid='5' type='-3'/>")->getRoot()), 0);
  FieldList list;
  EXPECT_EQ(trigger.fromFieldList(list), 0);
  // There is no "title" field because the trigger has no title, while the location is written even
  // when it is 0. The negative type -3 passes through unchanged.
  EXPECT_STREQ(trigger.toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"-3\" itemID=\"5\">"
               "<fields><field n=\"location\" v=\"0\"/></fields></trigger>");
  HVNString text;
  ASSERT_GT(trigger.toXMLString(text), 0);
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // text begins without fixing the rest of it.
  EXPECT_EQ(std::string(text.c_str()).rfind("\n<trigger cid=\"5\"", 0), 0u);
}

}  // namespace
