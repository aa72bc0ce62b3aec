// Trigger texts, the "301" login response text, parseBool and the client's props documents.
#include <gtest/gtest.h>

#include <memory>

#include "messaging/IncrementPointsMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "messaging/ResetPointsMessage.h"
#include "messaging/SceneChangeMessage.h"
#include "messaging/TriggerText.h"
#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"

namespace {

// Compares complete trigger strings, so attribute order, empty attributes and quoting are all
// fixed by these tests. The later tests parse client documents and pass the message root, not the
// props element, to fromProps; the getters then show how each attribute was converted. Between the
// two stand the login response text and a table of the texts that parseBool accepts.
TEST(TriggerTextTest, SceneChange) {
  SceneChangeMessage scene(1, 2, 3, 4, 5, 6, 7);
  // The arguments do not appear in constructor order: the seventh is written as scene, ahead of
  // the fifth and sixth, which are round and roundOffset.
  EXPECT_STREQ(scene.toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"-5\" itemID=\"\"><fields>"
               "<field n=\"blockId\" v=\"1\"/><field n=\"eventId\" v=\"2\"/>"
               "<field n=\"playtimeId\" v=\"3\"/><field n=\"segment\" v=\"4\"/>"
               "<field n=\"scene\" v=\"7\"/><field n=\"round\" v=\"5\"/>"
               "<field n=\"roundOffset\" v=\"6\"/></fields></trigger>");
}

TEST(TriggerTextTest, ResetPointsIsTheEmptyTrigger) {
  // Without values the attributes stay as empty strings, and the fields element is still opened
  // and closed.
  EXPECT_STREQ(ResetPointsMessage().toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"\" itemID=\"\">"
               "<fields></fields></trigger>");
}

TEST(TriggerTextTest, TextsAreEscapedAndNeverFormats) {
  TriggerFields fields;
  // Both the name and the value need escaping. The %s%n must come out unchanged; used as a format
  // string, it would make printf-style code look for arguments that do not exist.
  fields.addText("t&le", "<a & \"%s%n\" 'b'>");
  fields.addNumber("n", -12);
  // The numbers are duration, type and item, in that order.
  EXPECT_STREQ(
      makeTrigger(30, 9, 4, fields).c_str(),
      "<trigger alias=\"\" starttime=\"\" duration=\"30\" typeID=\"9\" itemID=\"4\">"
      "<fields><field n=\"t&amp;le\" v=\"&lt;a &amp; &quot;%s%n&quot; &apos;b&apos;&gt;\"/>"
      "<field n=\"n\" v=\"-12\"/></fields></trigger>");
}

TEST(TriggerTextTest, MessagesWithoutTriggerRenderEmpty) {
  EXPECT_EQ(LoginMessage().toATVEFTrigger().length(), 0u);
  EXPECT_EQ(PollResponseMessage().toATVEFTrigger().length(), 0u);
}

TEST(LoginResponseTextTest, MessageOfType301WithLoginDataAsItIs) {
  LoginResponseMessage response;
  // The order is block, app, playtime, then 99, which does not show up in the text, then segment,
  // round and round offset. The last argument goes in unescaped, so it has to be well-formed
  // markup if the result is to be parsed.
  response.setInfo(10, 20, 30, 99, 4, 5, 6, "<data a='1'/>%s");
  EXPECT_STREQ(response.toATVEFTrigger().c_str(),
               "<message type=\"301\"><info app=\"20\" block=\"10\" playtime=\"30\" segment=\"4\" "
               "round=\"5\" roundoffset=\"6\"/><data a='1'/>%s</message>");
}

TEST(ParseBoolTest, Table) {
  // The results fit one rule: the whole text is "true" in any case, or its first character is a
  // minus or a digit from 1 to 9. So "-0" counts as true, while "01" and "+1" do not.
  for (const char* text : {"true", "TRUE", "tRuE", "1", "7", "-", "-0", "10", "9x"}) {
    EXPECT_TRUE(parseBool(text)) << text;
  }
  for (const char* text : {"", "0", "01", "false", "yes", "truer", " true", "+1"}) {
    EXPECT_FALSE(parseBool(text)) << text;
  }
}

TEST(PropsTest, LoginReadsEveryAttribute) {
  auto document = parse(
      "<message type='101'><props username='u' city='c' state='s' email='e' producerid='p' "
      "ui1='42abc' zipcode='z' birthdate='b' gender='female' host='h' block='77'/></message>");
  LoginMessage login;
  login.fromProps(document->getRoot());
  EXPECT_STREQ(login.getUsername().c_str(), "u");
  EXPECT_STREQ(login.getCity().c_str(), "c");
  EXPECT_STREQ(login.getState().c_str(), "s");
  EXPECT_STREQ(login.getEmail().c_str(), "e");
  EXPECT_STREQ(login.getProducerId().c_str(), "p");
  // The attribute ui1 feeds two members: the full text is the guid, and its leading digits give
  // the start score 42.
  EXPECT_STREQ(login.getGuid().c_str(), "42abc");
  EXPECT_EQ(login.getStartScore(), 42);
  EXPECT_STREQ(login.getZipCode().c_str(), "z");
  EXPECT_STREQ(login.getBirthDate().c_str(), "b");
  // Only the first letter of "female" is kept.
  EXPECT_EQ(login.getGender(), 'f');
  EXPECT_STREQ(login.getUserData().c_str(), "h");
  EXPECT_EQ(login.getBlock(), 77);
}

TEST(PropsTest, MissingPropsLeaveTheConstructorValues) {
  auto document = parse("<message type='103'/>");
  PollResponseMessage poll;
  poll.fromProps(document->getRoot());
  EXPECT_EQ(poll.getItemID(), 0);
  EXPECT_EQ(poll.getAnswer(), 0);
  EXPECT_EQ(poll.getPoints(), 0);
  LoginMessage login;
  login.fromProps(document->getRoot());
  EXPECT_EQ(login.getGender(), 0);
  // Even without a props element the result of findProps can be asked for attributes and gives
  // empty text.
  EXPECT_EQ(findProps(document->getRoot())->getAttribute("points").length(), 0u);
}

TEST(PropsTest, AnswersAndPoints) {
  auto document = parse(
      "<message type='104'><props id='9' answer='300' points='x5' time='99999999999'/>"
      "</message>");
  QuestionResponseMessage question;
  question.fromProps(document->getRoot());
  EXPECT_EQ(question.getItemID(), 9);
  EXPECT_EQ(question.getAnswer(), 44);  // 300 kept in 8 bits
  // "x5" does not start with a digit, so it converts to 0.
  EXPECT_EQ(question.getPoints(), 0);
  // 99999999999 is above 2147483647 and is held at that limit instead of wrapping around.
  EXPECT_EQ(question.getTime(), INT32_MAX);
  IncrementPointsMessage points;
  points.fromProps(document->getRoot());
  EXPECT_EQ(points.getTime(), INT32_MAX);
  // The same root serves three message classes, although its type is 104, so fromProps does not
  // depend on the type attribute.
  PollResponseMessage poll;
  poll.fromProps(document->getRoot());
  EXPECT_EQ(poll.getItemID(), 9);
}

}  // namespace
