// The leaderboard: merging the servers' lists, its XML, field list, trigger text and binary form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "messaging/LeaderBoardMessage.h"
#include "runtime/XmlDocument.h"
#include "tests/messaging/MessageTestSupport.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

using LeaderInfo = LeaderBoardMessage::LeaderInfo;

// Makes the board that the wire and field list tests share. The second leader sits in an element
// called "anything": inside "leaders" of a board, children are read as users whatever their name.
// He also lacks info and a unique id, and his score is negative, to cover defaults and sign.
// Callers hand the new message to a MessagePtr.
LeaderBoardMessage* twoLeadersOneSpecial() {
  return readXml<LeaderBoardMessage>(
      "<leaderboard cid='8' leaderboard-type='3'>"
      "<leaders><user name='ann' info='i1' score='70' time='2' unique-id='11'/>"
      "<anything name='bob' score='-5' time='9'/></leaders>"
      "<special-users><user name='sue' info='vip' score='1' time='1'/></special-users>"
      "</leaderboard>");
}

// "name:score:time" per user.
std::vector<std::string> ranked(const LeaderBoardMessage::Leaders& users) {
  std::vector<std::string> out;
  for (LeaderBoardMessage::Leaders::ConstIterator it(users); !it.isDone(); it.Step()) {
    const LeaderInfo& user = it.iterator();
    out.push_back(std::string(user.name.c_str()) + ":" + std::to_string(user.score) + ":" +
                  std::to_string(user.time));
  }
  return out;
}

// Gives the board one server's document and passes on the result, which counts the children of the
// root. The tests call mergeSlaveLeaders after this and before they look at the lists, because the
// merge is what builds them from the stored records. These documents use "username" and
// "user-info", where a board's own XML has "name" and "info".
int readServer(LeaderBoardMessage& board, const std::string& document) {
  return board.readSlaveLeaders(parse(document.c_str())->getRoot());
}

class LeaderBoardWireTest : public testing::TestWithParam<WireSample> {};

TEST_P(LeaderBoardWireTest, BinaryForm) { checkWireForm(GetParam()); }

// The first sample has one "ss44" for each user, ann, bob and sue: two texts and two four-byte
// numbers, for name, info, score and time. The unique id has no place in that row. Adding a field
// to the wire form means changing these rows as well.
INSTANTIATE_TEST_SUITE_P(
    Classes, LeaderBoardWireTest,
    testing::Values(wireSample<LeaderBoardMessage>("Board", twoLeadersOneSpecial,
                                                   "111"
                                                   "ss44"
                                                   "ss44"
                                                   "ss44"),
                    wireSample<LeaderBoardMessage>(
                        "EmptyBoard", [] { return new LeaderBoardMessage(); }, "111",
                        "00 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 "
                        "00 3C")),
    sampleName);

TEST(LeaderBoardWireTest, BothListsReadBackWithoutIds) {
  MessagePtr message(twoLeadersOneSpecial());
  const Bytes bytes = written(*message);
  LeaderBoardMessage decoded;
  // The read must use up exactly as many bytes as were written. A smaller result would mean that
  // the reader and the writer disagree about the layout, and the assertion stops the test before
  // the lists are compared.
  ASSERT_EQ(decoded.read(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(ranked(decoded.getLeaders()), (std::vector<std::string>{"ann:70:2", "bob:-5:9"}));
  EXPECT_EQ(ranked(decoded.getSpecialUsers()), (std::vector<std::string>{"sue:1:1"}));
  // The iterator is set up on the special users on purpose. getLeaderIterator has to point it at
  // the leaders instead, so finding "ann" rather than "sue" proves that it was moved.
  LeaderBoardMessage::Leaders::ConstIterator first(decoded.getSpecialUsers());
  decoded.getLeaderIterator(first);
  EXPECT_STREQ(first.iterator().name.c_str(), "ann");
  // ann had unique id 11 when the board was read from XML. The id is not sent in binary form, so
  // the decoded user has 0.
  EXPECT_EQ(first.iterator().uniqueId, 0u);
  EXPECT_EQ(decoded.getLeaderboardType(), 3);
}

TEST(LeaderBoardWireTest, RandomBytesStayInBounds) {
  checkRandomBytes([] { return new LeaderBoardMessage(); }, 15);
}

TEST(LeaderBoardMergeTest, HigherScoreFirstThenLowerTime) {
  LeaderBoardMessage message;
  // The definition has to be read before the merge, since the number of participants limits how
  // many leaders are kept and a new message has 0.
  message.fromXML(parse("<leaderboard participants='10'/>")->getRoot());
  // The slower player comes first in the document and the best one arrives with the second server.
  // The expected order can therefore come only from sorting: 70 leads, then the tie at 50 is
  // settled by time, 4 before 9.
  readServer(message,
             "<leaders server-id='1'><user username='late' score='50' time='9'/>"
             "<user username='early' score='50' time='4'/></leaders>");
  readServer(message,
             "<leaders server-id='2'><user username='top' score='70' time='99'/></leaders>");
  EXPECT_EQ(message.mergeSlaveLeaders(), 0);
  EXPECT_EQ(ranked(message.getLeaders()),
            (std::vector<std::string>{"top:70:99", "early:50:4", "late:50:9"}));
}

TEST(LeaderBoardMergeTest, CompareLeadersComparesExtremesWithoutOverflow) {
  const int32_t low = std::numeric_limits<int32_t>::min();
  const int32_t high = std::numeric_limits<int32_t>::max();
  // A negative result puts the first user ahead. Subtracting these scores would give 4294967295,
  // which does not fit in 32 bits and could turn the order round, so the function has to compare
  // and not subtract. The times two lines below set the same trap.
  EXPECT_LT(LeaderBoardMessage::compareLeaders({"", "", high, 0, 0}, {"", "", low, 0, 0}), 0);
  EXPECT_GT(LeaderBoardMessage::compareLeaders({"", "", low, 0, 0}, {"", "", high, 0, 0}), 0);
  EXPECT_LT(LeaderBoardMessage::compareLeaders({"", "", 1, low, 0}, {"", "", 1, high, 0}), 0);
  // Name and unique id differ while score and time agree, and the result is 0. Only the score and
  // the time rank a user; ties are left to the order in which the users were gathered.
  EXPECT_EQ(LeaderBoardMessage::compareLeaders({"a", "", 1, 2, 3}, {"b", "", 1, 2, 4}), 0);
}

// One cut of the board: the limit set in the definition, the number of users offered for each of
// the two lists, and the number that must remain in each.
struct PlacesCase {
  int32_t places;
  int users;
  int kept;
};

class LeaderBoardPlacesTest : public testing::TestWithParam<PlacesCase> {};

// The same cut applies to the leaders (participants) and the special users (special places).
TEST_P(LeaderBoardPlacesTest, TheBestUpToThePlacesAreKept) {
  const PlacesCase& c = GetParam();
  std::string definition = "<leaderboard participants='" + std::to_string(c.places) +
                           "' special-users='" + std::to_string(c.places) + "'/>";
  LeaderBoardMessage message;
  message.fromXML(parse(definition.c_str())->getRoot());
  std::string document = "<leaders server-id='4'>";
  // Scores rise with the position in the document, so the best user comes last. With 5 users and 2
  // places the scores are 0 to 4, and 4 and 3 must stay; cutting before sorting would keep 0 and
  // 1.
  for (int i = 0; i < c.users; ++i) {
    document += "<user username='u' score='" + std::to_string(i) + "'/>";
    document += "<special-user username='s' score='" + std::to_string(i) + "'/>";
  }
  readServer(message, document + "</leaders>");
  message.mergeSlaveLeaders();
  // These have to be assertions and not expectations: the lines below index element 0 of each
  // list, which must exist.
  ASSERT_EQ(message.getLeaders().count(), c.kept);
  ASSERT_EQ(message.getSpecialUsers().count(), c.kept);
  if (c.kept > 0) {
    // The top score is one less than the number of users because numbering starts at 0. The
    // documents give no time, which reads as 0, hence the ending ":0".
    EXPECT_EQ(ranked(message.getLeaders())[0], "u:" + std::to_string(c.users - 1) + ":0");
    EXPECT_EQ(ranked(message.getSpecialUsers())[0], "s:" + std::to_string(c.users - 1) + ":0");
  }
}

// Covers more users than places, fewer users, a single place and no users at all. Zero places keep
// nobody, and a negative number acts like zero instead of meaning "no limit".
INSTANTIATE_TEST_SUITE_P(Cuts, LeaderBoardPlacesTest,
                         testing::Values(PlacesCase{2, 5, 2}, PlacesCase{10, 3, 3},
                                         PlacesCase{0, 3, 0}, PlacesCase{-1, 3, 0},
                                         PlacesCase{5, 3, 3}, PlacesCase{1, 3, 1},
                                         PlacesCase{4, 0, 0}));

TEST(LeaderBoardMergeTest, ANewerDocumentReplacesTheServersRecord) {
  LeaderBoardMessage message;
  message.fromXML(parse("<leaderboard participants='10'/>")->getRoot());
  readServer(message, "<leaders server-id='1' server-load='30'><user username='a'/></leaders>");
  readServer(message, "<leaders server-id='2' server-load='5'><user username='b'/></leaders>");
  // Server 1 reports a second time. Its new record takes the place of the old one, so "a" is gone
  // and the load counts once: 40 + 5 = 45, where adding up all three documents would give 75.
  readServer(message, "<leaders server-id='1' server-load='40'><user username='c'/></leaders>");
  message.mergeSlaveLeaders();
  EXPECT_EQ(message.getTotalUsers(), 45);
  // Both users have score 0 and time 0, so they keep the order of their servers. The replaced
  // record still counts as server 1's and stays ahead of server 2's, although it arrived last.
  EXPECT_EQ(ranked(message.getLeaders()), (std::vector<std::string>{"c:0:0", "b:0:0"}));
  // Merging again rebuilds the same board.
  message.mergeSlaveLeaders();
  // Had the merge added to the earlier result, this would be 4 users and a total of 90.
  EXPECT_EQ(message.getLeaders().count(), 2);
  EXPECT_EQ(message.getTotalUsers(), 45);
}

TEST(LeaderBoardMergeTest, TotalUsersStayWithinRange) {
  LeaderBoardMessage message;
  // The two loads add up to 4294967294, beyond the 32-bit range, so the total has to stop at the
  // maximum instead of turning negative. No definition is read here: the total does not depend on
  // the number of places.
  readServer(message, "<leaders server-id='1' server-load='2147483647'/>");
  readServer(message, "<leaders server-id='2' server-load='2147483647'/>");
  message.mergeSlaveLeaders();
  EXPECT_EQ(message.getTotalUsers(), std::numeric_limits<int32_t>::max());
}

TEST(LeaderBoardMergeTest, DocumentChildrenOfOtherNamesAreCountedOnly) {
  LeaderBoardMessage message;
  message.fromXML(parse("<leaderboard participants='5' special-users='5'/>")->getRoot());
  // The result is 3 because the "robot" counts as a child, though it ends up in neither list. The
  // return value is thus not the number of users stored.
  EXPECT_EQ(readServer(message,
                       "<leaders><user username='a' user-info='x' score='3' time='1' "
                       "unique-id='4000000000'/><robot username='r'/>"
                       "<special-user username='s'/></leaders>"),
            3);
  message.mergeSlaveLeaders();
  EXPECT_EQ(ranked(message.getLeaders()), (std::vector<std::string>{"a:3:1"}));
  EXPECT_EQ(ranked(message.getSpecialUsers()), (std::vector<std::string>{"s:0:0"}));
  // A document without "server-id" is server 0's, so this one replaces the one above.
  readServer(message, "<leaders/>");
  message.mergeSlaveLeaders();
  EXPECT_EQ(message.getLeaders().count(), 0);
}

TEST(LeaderBoardXmlTest, ReadsOnlyALeaderboardElement) {
  LeaderBoardMessage message;
  // The refusal comes before any attribute is taken over: the element does carry participants='3',
  // and the message still reports 0.
  EXPECT_EQ(message.fromXML(parse("<poll participants='3'/>")->getRoot()), -1);
  EXPECT_EQ(message.getParticipants(), 0);
  EXPECT_EQ(message.getItemID(), 0);
  // The upper-case "TRUE" is deliberate, as the flag is read without regard to case.
  ASSERT_GE(message.fromXML(parse("<leaderboard participants='3' special-users='2' "
                                  "total-users='40' leaderboard-type='6' rank-all-users='TRUE'/>")
                                ->getRoot()),
            0);
  EXPECT_EQ(message.getParticipants(), 3);
  EXPECT_EQ(message.getSpecialPlaces(), 2);
  EXPECT_EQ(message.getTotalUsers(), 40);
  EXPECT_EQ(message.getLeaderboardType(), 6);
  EXPECT_TRUE(message.getRankAllUsers());
}

TEST(LeaderBoardXmlTest, WrittenBoardCountsTheUsersHeld) {
  LeaderBoardMessage message;
  message.fromXML(parse("<leaderboard cid='2' participants='10' total-users='7'/>")->getRoot());
  readServer(message,
             "<leaders><user username='a&amp;b' user-info='i' score='3' time='1' "
             "unique-id='4000000000'/><user username='c'/><user username='d'/></leaders>");
  // The merge replaces the total of 7 from the definition with the sum of the servers' loads. The
  // document gives no load, so the written total is 0.
  message.mergeSlaveLeaders();
  HVNString text;
  ASSERT_GT(message.toXMLString(text), 0);
  // The written "participants" is the number of leaders held, 3, and not the limit of 10 that was
  // read. Reading the text back therefore makes 3 the new limit, so the round trip does not
  // preserve the definition.
  EXPECT_STREQ(text.c_str(),
               "\n<leaderboard participants=\"3\" special-users=\"0\" total-users=\"0\" "
               "leaderboard-type=\"0\" rank-all-users=\"false\" cid=\"2\" title=\"\" alias=\"\" "
               "type=\"0\" location=\"0\">\n"
               "  <leaders>\n"
               "    <user name=\"a&amp;b\" info=\"i\" score=\"3\" time=\"1\" "
               "unique-id=\"4000000000\"/>\n"
               "    <user name=\"c\" info=\"\" score=\"0\" time=\"0\" unique-id=\"0\"/>\n"
               "    <user name=\"d\" info=\"\" score=\"0\" time=\"0\" unique-id=\"0\"/>\n"
               "  </leaders>\n  <special-users/>\n"
               "  <sponsor name=\"\">\n    <media asset=\"\" url=\"\"/>\n  </sponsor>\n"
               "</leaderboard>");
  // Read back, the board keeps its users and their unsigned ids.
  LeaderBoardMessage again;
  ASSERT_GE(again.fromXML(parse(text.c_str())->getRoot()), 0);
  EXPECT_EQ(again.getParticipants(), 3);
  LeaderBoardMessage::Leaders::ConstIterator first(again.getLeaders());
  // 4000000000 is larger than the signed 32-bit maximum of 2147483647, so this fails if the id
  // passes through a signed type anywhere on its way out and back.
  EXPECT_EQ(first.iterator().uniqueId, 4000000000u);
  EXPECT_EQ(ranked(again.getLeaders()), ranked(message.getLeaders()));
}

// The names hold every character that XML escapes, plus "%s%n" and a bare percent sign. If a name
// were used as a printf format, those would be taken as directives; here they must come out
// unchanged. The counts in the trigger are those of the users held, and the numbers in the field
// names start at 1.
TEST(LeaderBoardTriggerTest, NamesAreEscapedAndNeverFormats) {
  MessagePtr message(readXml<LeaderBoardMessage>(
      "<leaderboard cid='8' type='15' title='Top'><leaders>"
      "<user name='50% &amp; &lt;me&gt;' info='&quot;x&apos;' score='9' time='2'/></leaders>"
      "<special-users><user name='%s%n' score='-1' time='0'/></special-users></leaderboard>"));
  EXPECT_STREQ(message->toATVEFTrigger().c_str(),
               "<trigger alias=\"\" starttime=\"\" duration=\"\" typeID=\"15\" itemID=\"8\">"
               "<fields><field n=\"title\" v=\"Top\"/><field n=\"location\" v=\"0\"/>"
               "<field n=\"participants\" v=\"1\"/>"
               "<field n=\"leader_1_name\" v=\"50% &amp; &lt;me&gt;\"/>"
               "<field n=\"leader_1_userinfo\" v=\"&quot;x&apos;\"/>"
               "<field n=\"leader_1_score\" v=\"9\"/><field n=\"leader_1_time\" v=\"2\"/>"
               "<field n=\"specialUsers\" v=\"1\"/>"
               "<field n=\"sUser_1_name\" v=\"%s%n\"/><field n=\"sUser_1_userinfo\" v=\"\"/>"
               "<field n=\"sUser_1_score\" v=\"-1\"/><field n=\"sUser_1_time\" v=\"0\"/>"
               "</fields></trigger>");
}

TEST(LeaderBoardFieldsTest, KeysInOrder) {
  MessagePtr message(twoLeadersOneSpecial());
  FieldList list;
  ASSERT_GE(message->toFieldList(list), 0);
  std::vector<std::string> names = keys(list);
  // Skips the ten keys that come before the board's own. ActiveImageMessage writes just ten keys
  // in all, so a key added to that common part would shift this offset.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 10, names.end()),
            (std::vector<std::string>{"LeaderBoardID", "LeaderCount", "SortedScoreType",
                                      "LeaderName1", "LeaderPoints1", "LeaderTime1", "LeaderInfo1",
                                      "LeaderName2", "LeaderPoints2", "LeaderTime2", "LeaderInfo2",
                                      "SpecialUserCount", "SpecialUserName1", "SpecialUserPoints1",
                                      "SpecialUserTime1", "SpecialUserInfo1"}));
  EXPECT_EQ(list.lookup("LeaderBoardID").asInt(), 8);
  EXPECT_EQ(list.lookup("LeaderPoints2").asInt(), -5);
  EXPECT_STREQ(list.lookup("SpecialUserInfo1").asString(), "vip");
  EXPECT_EQ(message->fromFieldList(list), -1);
  FieldList taken;
  // The key clashes with "LeaderTime1" apart from letter case, so the filler gets past the first
  // leader's name and points before it fails. A clash deep inside the numbered keys must be
  // reported just like one at the start.
  taken.insert("LEADERTIME1", 0);
  EXPECT_EQ(message->toFieldList(taken), -1);
}

TEST(LeaderBoardCopyTest, CopiesCarryTheRecordsAndTheRankIndependently) {
  LeaderBoardMessage message;
  message.fromXML(parse("<leaderboard participants='5'/>")->getRoot());
  // The record is read but not merged before the message is cloned, so the copy must carry the
  // servers' records and not just the finished lists.
  readServer(message, "<leaders server-id='1' server-load='3'><user username='a'/></leaders>");
  message.setUserRank(4);
  MessagePtr copy(message.clone());
  auto& board = static_cast<LeaderBoardMessage&>(*copy);
  EXPECT_EQ(board.getUserRank(), 4);
  // Changes the original after the copy was made. If the two shared their records, the copy would
  // also lose "a" and report 9; instead it merges to its own user and a total of 3.
  readServer(message, "<leaders server-id='1' server-load='9'/>");
  board.mergeSlaveLeaders();
  message.mergeSlaveLeaders();
  EXPECT_EQ(ranked(board.getLeaders()), (std::vector<std::string>{"a:0:0"}));
  EXPECT_EQ(board.getTotalUsers(), 3);
  EXPECT_EQ(message.getLeaders().count(), 0);
  EXPECT_EQ(message.getTotalUsers(), 9);
}

}  // namespace
