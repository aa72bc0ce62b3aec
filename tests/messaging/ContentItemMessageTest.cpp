// The content item base: reading definitions, the XML it writes, its field list and trigger
// fields, and the media visitor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/ContentItemMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"

namespace {

// The ids are compared with zero and with each other, not with fixed numbers, because the
// countdown is shared by the whole process and other tests may have advanced it before this one
// runs.
TEST(ContentItemXmlTest, ItemsWithoutIdCountDownProcessWide) {
  auto document = parse("<poll title='t'/>");
  ContentItemMessage first(OVMessage::kPoll);
  ContentItemMessage second(OVMessage::kPoll);
  first.fromXML(document->getRoot());
  second.fromXML(document->getRoot());
  EXPECT_LT(first.getItemID(), 0);
  EXPECT_EQ(second.getItemID(), first.getItemID() - 1);
  // An item keeps its id; a given id wins over the attribute.
  auto withId = parse("<poll cid='5'/>");
  first.fromXML(withId->getRoot());
  // The element read just before carries cid 5, so a value still below zero shows that the second
  // read did not replace the id.
  EXPECT_LT(first.getItemID(), 0);
  ContentItemMessage third(OVMessage::kPoll);
  third.readContentXML(withId->getRoot(), 77);
  EXPECT_EQ(third.getItemID(), 77);
}

// One document holds the repeated and foreign parts together: x is given as 1 and later as 2 with
// y between them, and an unknown element stands between the two media.
TEST(ContentItemXmlTest, ReadsEveryPartAndLastVarFieldWins) {
  auto document = parse(
      "<question cid='12' title='T' alias='A' type='70000' location='-2'>"
      "<media><medium asset='image 1' url='u1' location='3'/><other/>"
      "<medium asset='video 2'/></media>"
      "<varfields><field name='x' value='1'/><field name='y' value='0'/>"
      "<field name='x' value='2'/></varfields>"
      "<sponsor name='S'><media asset='logo' url='http://s'/></sponsor>"
      "<meta-data><meta-item name='m' value='v'/></meta-data></question>");
  ContentItemMessage item(OVMessage::kQuestion);
  EXPECT_GT(item.fromXML(document->getRoot()), 0);
  EXPECT_EQ(item.getItemID(), 12);
  EXPECT_STREQ(item.getTitle().c_str(), "T");
  EXPECT_STREQ(item.getAlias().c_str(), "A");
  // The type is kept in 16 bits, so 70000 comes back as 70000 - 65536 = 4464 instead of being
  // refused or clamped.
  EXPECT_EQ(item.getTypeId(), static_cast<int16_t>(70000));
  EXPECT_EQ(item.getLocation(), -2);
  // The unknown element between the media is skipped, and the media element inside the sponsor is
  // not counted as one of the item's own.
  EXPECT_EQ(item.getMedia().count(), 2);
  ContentItemMessage::TextPairs vars = item.getVarFields();
  // Three fields with two names leave two entries. This must hold before the walk below, which
  // reads the first entry.
  ASSERT_EQ(vars.count(), 2);
  EXPECT_STREQ(vars.lookup("x").c_str(), "2");
  vars.first();
  EXPECT_STREQ(vars.iterator().key.c_str(), "y");  // the repeated name moved to the end
  EXPECT_STREQ(item.getSponsor().c_str(), "S");
  EXPECT_STREQ(item.getSponsorImage().c_str(), "logo");
  EXPECT_STREQ(item.getSponsorUrl().c_str(), "http://s");
  EXPECT_EQ(item.getMetaData().count(), 1);
  // An element without those parts leaves them as they are.
  auto bare = parse("<question/>");
  // The second read goes into the same, already filled item: the title is not blanked, and the
  // media are neither cleared nor added again.
  item.fromXML(bare->getRoot());
  EXPECT_STREQ(item.getTitle().c_str(), "T");
  EXPECT_EQ(item.getMedia().count(), 2);
}

TEST(ContentItemXmlTest, WrittenElement) {
  auto document = parse(
      "<question cid='3' title='a&amp;b' type='9' location='1'>"
      "<media><medium asset='image 1' url='u' location='2'/></media>"
      "<varfields><field name='n' value='v'/></varfields>"
      "<meta-data><meta-item name='m' value='w'/></meta-data></question>");
  ContentItemMessage item(OVMessage::kQuestion);
  item.fromXML(document->getRoot());
  HVNString text;
  ASSERT_GT(item.toXMLString(text), 0);
  // The whole text is compared, so order, indentation and the leading newline all count. Parts
  // without a value, here the alias and the sponsor, are still written with empty attributes. The
  // var field comes out directly below the question, without the varfields element it was read
  // from, and the title's ampersand is escaped once, not twice.
  EXPECT_STREQ(text.c_str(),
               "\n<question cid=\"3\" title=\"a&amp;b\" alias=\"\" type=\"9\" "
               "location=\"1\">\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "  <media>\n    <medium asset=\"image 1\" url=\"u\" location=\"2\"/>\n  </media>\n"
               "  <field name=\"n\" value=\"v\"/>\n"
               "  <meta-data>\n    <meta-item name=\"m\" value=\"w\"/>\n  </meta-data>\n"
               "</question>");
}

TEST(ContentItemFieldsTest, QuestionKeysInOrder) {
  ContentItemMessage item(OVMessage::kQuestion);
  item.addMedium({"image 1", "u1", 1});
  item.addMedium({"image 2", "u2", 2});
  FieldList list;
  EXPECT_GE(item.toFieldList(list), 0);
  // Title and sponsor keys are listed although the item has neither. Each medium gives three
  // numbered keys, and the unnumbered Image follows the first medium's three and is not repeated
  // for the second.
  EXPECT_EQ(keys(list), (std::vector<std::string>{"MessageType",
                                                  "Title",
                                                  "Sponsor",
                                                  "SponsorImage",
                                                  "SponsorURL",
                                                  "PulledContentName",
                                                  "PulledContentRequestId",
                                                  "Type",
                                                  "Location",
                                                  "ImageCount",
                                                  "Image1",
                                                  "ImageURL1",
                                                  "ImageLocation1",
                                                  "Image",
                                                  "Image2",
                                                  "ImageURL2",
                                                  "ImageLocation2",
                                                  "Type1",
                                                  "Location1",
                                                  "Title1"}));
  EXPECT_EQ(list.lookup("ImageCount").getType(), GenericValue::kLong);
  // The unnumbered key holds the first medium's asset text whole, with the kind and the number.
  EXPECT_STREQ(list.lookup("Image").asString(), "image 1");
}

TEST(ContentItemFieldsTest, ARefusedKeyStopsWithoutFailing) {
  ContentItemMessage item(OVMessage::kText);
  item.setTitle("t");
  FieldList list;
  list.insert("SPONSOR", "s");
  EXPECT_GE(item.toFieldList(list), 0);
  // Names match without regard to case, so the SPONSOR already in the list refuses the item's
  // Sponsor. MessageType and Title went in before that and stay; the keys after it are not tried.
  EXPECT_EQ(keys(list), (std::vector<std::string>{"SPONSOR", "MessageType", "Title"}));
  FieldList typed;
  typed.insert("MessageType", 1);
  // Unlike the refused Sponsor above, a list that already holds a numeric MessageType is an error,
  // for writing and for reading alike.
  EXPECT_EQ(item.toFieldList(typed), -1);
  EXPECT_EQ(item.fromFieldList(typed), -1);
}

TEST(ContentItemFieldsTest, VarFieldsFillOnlyNewNames) {
  auto document = parse(
      "<textblock><varfields><field name='Title' value='x'/><field name='extra' value='y'/>"
      "</varfields></textblock>");
  ContentItemMessage item(OVMessage::kText);
  item.fromXML(document->getRoot());
  FieldList list;
  ASSERT_GE(item.toFieldList(list), 0);
  // toFieldList has to run first: it puts Title into the list even though the item has no title,
  // so the var field of that name is passed over and extra is the one added.
  EXPECT_EQ(item.addVarFields(list), 1);
  EXPECT_STREQ(list.lookup("EXTRA").asString(), "y");
}

TEST(ContentItemTriggerTest, Fields) {
  auto document = parse(
      "<question title='Win &lt;big&gt; PARANOIDSPONSORFLAG now PARANOIDSPONSORFLAG' "
      "location='4'><media><medium asset='image 123' url='a&amp;b' location='2'/>"
      "<medium asset='' location='-1'/></media>"
      "<varfields><field name='k&amp;' value='v'/><field name='empty' value=''/></varfields>"
      "<sponsor name='S'/></question>");
  ContentItemMessage item(OVMessage::kQuestion);
  item.fromXML(document->getRoot());
  item.setPulledContentRequestId("r\"1");
  // The first flag word gains a space after it, giving two before "now", while the one ending the
  // title is unchanged. "image 123" is reduced to its id 123. The second medium has no asset or
  // url and gives just its location, and the var field with an empty value is left out.
  EXPECT_STREQ(item.getTriggerFields().c_str(),
               "<field n=\"title\" v=\"Win &lt;big&gt; PARANOIDSPONSORFLAG  now "
               "PARANOIDSPONSORFLAG\"/>"
               "<field n=\"medium_1_cid\" v=\"123\"/><field n=\"medium_1_url\" v=\"a&amp;b\"/>"
               "<field n=\"medium_1_location\" v=\"2\"/>"
               "<field n=\"medium_2_location\" v=\"-1\"/>"
               "<field n=\"k&amp;\" v=\"v\"/><field n=\"Sponsor\" v=\"S\"/>"
               "<field n=\"pulledContentRequestId\" v=\"r&quot;1\"/>"
               "<field n=\"location\" v=\"4\"/>");
  // Location is written even when it is 0, so an item with nothing set still gives one field.
  EXPECT_STREQ(ContentItemMessage(OVMessage::kText).getTriggerFields().c_str(),
               "<field n=\"location\" v=\"0\"/>");
}

TEST(ContentItemMediaTest, VisitGivesKindSlashId) {
  ContentItemMessage item(OVMessage::kText);
  item.addMedium({"image 123", "u", 3});
  item.addMedium({"clip", "", 70000});
  item.addMedium({"", "", 0});
  RecordingVisitor visitor;
  item.visitMedia(visitor);
  // The asset is split at its space into kind and id: "clip" has no id, and an empty asset is
  // still visited, with both parts empty. The location 70000 wraps to 4464, as it does for the
  // type.
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"image/123|u|3", "clip/clip||4464", "/||0"}));
}

TEST(ContentItemCopyTest, CloneCopiesEveryField) {
  auto document = parse(
      "<poll cid='8' title='t'><media><medium asset='image 1'/></media>"
      "<varfields><field name='a' value='b'/></varfields></poll>");
  ContentItemMessage item(OVMessage::kPoll);
  item.fromXML(document->getRoot());
  MessagePtr copy(item.clone());
  // The cast is unchecked, so it relies on clone making an object of the item's own class.
  auto& content = static_cast<ContentItemMessage&>(*copy);
  EXPECT_EQ(content.getItemID(), 8);
  EXPECT_EQ(content.getMedia().count(), 1);
  EXPECT_EQ(content.getVarFields().count(), 1);
  // Comparing the trigger text covers the contents that the counts above cannot show: title, asset
  // id, var field and location. The item id is checked separately because that text does not carry
  // it.
  EXPECT_EQ(content.getTriggerFields(), item.getTriggerFields());
}

}  // namespace
