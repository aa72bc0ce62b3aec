// Block and playtime configuration: parsing and updating, playtime order, slaves, authorised
// subscribers, mail templates, triggers and segment times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/XmlDocument.h"
#include "server/engine/BlockConfig.h"
#include "server/engine/ChangeMode.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/MailMessage.h"

namespace {

// Keeps each reported text in the order of the calls, so a test can compare the whole list at
// once.
class RecordingReporter : public ConfigReporter {
 public:
  void report(const HVNString& text) override { texts.emplace_back(text.c_str()); }
  std::vector<std::string> texts;
};

std::string str(const HVNString& text) { return text.c_str(); }

// Returns the count that BlockConfig::parse gives for the settings it read. The document is
// destroyed on return, so whatever the tests read from the block afterwards must be its own.
int parseInto(BlockConfig& block, const std::string& xml, bool useSlaves = true,
              ConfigReporter* reporter = nullptr) {
  auto document = AdvXMLParser::Document::parse(xml.c_str(), xml.size());
  return block.parse(document->getRoot(), useSlaves, reporter);
}

// The element has exactly two attributes, so parsing it alone counts 2.
std::string playtime(int id, const char* name) {
  return "<playtime playtime-id='" + std::to_string(id) + "' playtime-name='" + name + "'/>";
}

constexpr char kThreePlaytimes[] =
    "<block block-name='Quiz' block-id='12' load-update-interval='500' start-time='2030-01-02 "
    "03:04:05'><playtimes><playtime playtime-id='1' playtime-name='one'/>"
    "<playtime playtime-id='2' playtime-name='two'/><playtime playtime-id='3' "
    "playtime-name='three'/></playtimes></block>";

// Walks the queue from its front, so the ids come out in playtime order and a comparison checks
// both content and order.
std::vector<int32_t> playtimeIds(BlockConfig& block) {
  std::vector<int32_t> ids;
  for (BlockConfig::PlaytimeQueue::Iterator it(block.getPlaytimes()); !it.isDone(); it.Step()) {
    ids.push_back(it.iterator().value->getPlaytimeId());
  }
  return ids;
}

TEST(BlockConfigTest, DefaultsBeforeAnyParse) {
  BlockConfig block;
  EXPECT_EQ(block.getShutdownInterval(), 900000);
  EXPECT_EQ(block.getLoadUpdateInterval(), 30000);
  EXPECT_EQ(block.getEnvironment(), -1);
  EXPECT_EQ(block.getCurrentPlaytime(), nullptr);
  // The two failures differ: -2 means there is no current playtime to advance from, while the -1
  // below means that the id is not in the queue.
  EXPECT_EQ(block.advancePlaytime(), -2);
  EXPECT_EQ(block.setCurrentPlaytime(1), -1);
}

TEST(BlockConfigTest, ThreePlaytimesStandInOrderAndTheFirstIsCurrent) {
  BlockConfig block;
  // Four attributes and two per playtime.
  EXPECT_EQ(parseInto(block, kThreePlaytimes), 4 + 3 * 2);
  EXPECT_EQ(str(block.getBlockName()), "Quiz");
  EXPECT_EQ(block.getBlockId(), 12);
  EXPECT_EQ(block.getLoadUpdateInterval(), 500);
  EXPECT_EQ(block.getStartTime(), SystemTime(HVNString("2030-01-02 03:04:05")));
  EXPECT_EQ(playtimeIds(block), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_NE(block.getCurrentPlaytime(), nullptr);
  EXPECT_EQ(block.getCurrentPlaytime()->getPlaytimeId(), 1);
  // Two steps lead from playtime 1 to 3. The third finds no successor, returns -1 and leaves 3 as
  // the current one.
  EXPECT_EQ(block.advancePlaytime(), 0);
  EXPECT_EQ(block.advancePlaytime(), 0);
  EXPECT_EQ(block.advancePlaytime(), -1);
  EXPECT_EQ(block.getCurrentPlaytime()->getPlaytimeId(), 3);
  // Setting the current playtime by id may also go backwards, which advancing cannot do.
  EXPECT_EQ(block.setCurrentPlaytime(2), 0);
  EXPECT_EQ(block.getCurrentPlaytime()->getPlaytimeId(), 2);
}

TEST(BlockConfigTest, ALonePlaytimeIsAppendedOrUpdatesItsNamesake) {
  BlockConfig block;
  parseInto(block, kThreePlaytimes);
  PlaytimeConfig* two = block.findPlaytime(2);
  EXPECT_EQ(parseInto(block, playtime(2, "renamed")), 2);
  // The same pointer shows that the playtime was updated in place, so pointers to it stay valid
  // across a parse.
  EXPECT_EQ(block.findPlaytime(2), two);
  EXPECT_EQ(str(two->getPlaytimeName()), "renamed");
  // An unknown id is appended at the end of the queue, after the three that were there.
  parseInto(block, playtime(9, "nine"));
  EXPECT_EQ(playtimeIds(block), (std::vector<int32_t>{1, 2, 3, 9}));
  // Without an id a playtime is ignored.
  EXPECT_EQ(parseInto(block, "<playtime playtime-name='x'/>"), 0);
  EXPECT_EQ(block.getPlaytimes().count(), 4);
}

TEST(BlockConfigTest, UnknownElementsAreReportedAndSkipped) {
  BlockConfig block;
  RecordingReporter reporter;
  // Only the two attributes of the known playtime are counted. The unknown element before it adds
  // nothing and does not stop the parse.
  EXPECT_EQ(
      parseInto(block, "<block><playtimes><show/>" + playtime(1, "one") + "</playtimes></block>",
                true, &reporter),
      2);
  EXPECT_EQ(block.getPlaytimes().count(), 1);
  // An unknown root element gives 0 and a report. The playtime's own parse below treats a wrong
  // element as an error and returns -1.
  EXPECT_EQ(parseInto(block, "<other/>", true, &reporter), 0);
  EXPECT_EQ(reporter.texts,
            (std::vector<std::string>{
                "The configuration contains an unknown top-level element named show.",
                "The configuration contains an unknown top-level element named other."}));
  PlaytimeConfig lone;
  auto document = AdvXMLParser::Document::parse(HVNString("<block/>"));
  EXPECT_EQ(lone.parse(document->getRoot(), &reporter), -1);
  EXPECT_EQ(reporter.texts.back(),
            "An invalid config node was specified at the playtime level: block.");
}

TEST(BlockConfigTest, RemovingAPlaytimeSparesTheCurrentOne) {
  BlockConfig block;
  parseInto(block, kThreePlaytimes);
  // Playtime 1 is current after the parse, so removing it is refused and it must still be in the
  // queue at the end.
  EXPECT_EQ(block.removePlaytime(1), -1);
  EXPECT_EQ(block.removePlaytime(3), 0);
  // An id that is not in the queue also returns 0, so the result does not tell whether anything
  // was removed.
  EXPECT_EQ(block.removePlaytime(42), 0);
  EXPECT_EQ(playtimeIds(block), (std::vector<int32_t>{1, 2}));
}

TEST(BlockConfigTest, SlaveEntriesReadTheirIdPortAndIndex) {
  // A missing port or a port of 0 becomes 5150. The spelling serverId is preferred, and serverid
  // counts only when the first is missing or 0: 6 wins over 7, but 0 gives way to 8.
  struct Case {
    const char* attributes;
    uint16_t port;
    int16_t serverId;
  } cases[] = {
      {"port='7000' serverId='4'", 7000, 4},
      {"serverid='5'", 5150, 5},
      {"serverId='6' serverid='7'", 5150, 6},
      {"serverId='0' serverid='8'", 5150, 8},
      {"port='0'", 5150, 0},
  };
  for (const Case& c : cases) {
    BlockConfig block;
    parseInto(block, std::string("<block><slave-servers environment='3'><s label='L' addr='h' ") +
                         c.attributes + "/></slave-servers></block>");
    ASSERT_EQ(block.getSlaveServers().count(), 1) << c.attributes;
    const SlaveServerConfig& slave =
        TList<SlaveServerConfig>::ConstIterator(block.getSlaveServers()).iterator();
    EXPECT_EQ(slave.port, c.port) << c.attributes;
    EXPECT_EQ(slave.serverId, c.serverId) << c.attributes;
    EXPECT_EQ(str(slave.label), "L");
    EXPECT_EQ(str(slave.address), "h");
    // The environment comes from the slave-servers element that encloses the entries, not from an
    // entry.
    EXPECT_EQ(block.getEnvironment(), 3);
  }
}

TEST(BlockConfigTest, SlavesAreReadOnlyWhenTheEventUsesThemAndIndexesAreNeverReused) {
  const std::string xml =
      "<block><slave-servers><a serverId='1'/><b serverId='2'/></slave-servers></block>";
  BlockConfig ignored;
  // With useSlaves false the whole list is passed over, although the same text gives two slaves
  // below.
  parseInto(ignored, xml, false);
  EXPECT_EQ(ignored.getSlaveServers().count(), 0);

  BlockConfig block;
  parseInto(block, xml);
  parseInto(block, xml);  // replaces the list, keeps counting
  EXPECT_EQ(block.getSlaveServers().count(), 2);
  // The first parse used up the indexes 0 and 1, so the same two servers now have 2 and 3.
  EXPECT_EQ(block.getSlaveIndex(1), 2);
  EXPECT_EQ(block.getSlaveIndex(2), 3);
  // Server id 2 is already in the list, so the entry is refused and no index is spent. The next
  // one gets 4.
  EXPECT_EQ(block.addSlaveServer("c", "host", 1, 2), -1);
  EXPECT_EQ(block.addSlaveServer("c", "host", 1, 9), 4);
  // The argument is the index and the result is the server id: index 2 belongs to server 1. That
  // is why server 1 is the one no longer found at the end.
  EXPECT_EQ(block.removeSlaveServer(2), 1);
  EXPECT_EQ(block.removeSlaveServer(2), -1);
  EXPECT_EQ(block.getSlaveIndex(1), -1);
}

// No list at all admits everyone, while an empty list admits nobody, so the presence of the
// element matters and not only its entries. Names are compared with case.
TEST(BlockConfigTest, TheAuthenticationListDecidesWhoMayFollow) {
  BlockConfig open;
  parseInto(open, "<block/>");
  EXPECT_TRUE(open.isAuthenticated("anyone"));
  BlockConfig closed;
  parseInto(closed, "<block><authentication-list/></block>");
  EXPECT_FALSE(closed.isAuthenticated("anyone"));
  BlockConfig listed;
  parseInto(listed, "<block><authentication-list><c name='Relay'/></authentication-list></block>");
  EXPECT_TRUE(listed.isAuthenticated("Relay"));
  EXPECT_FALSE(listed.isAuthenticated("relay"));
}

TEST(BlockConfigTest, TheLoginResponseIsTheElementsText) {
  BlockConfig block;
  // The markup sits in a CDATA section, so it arrives as plain text and not as child elements.
  parseInto(block, "<block><loginresponse><![CDATA[<b>hi</b>]]></loginresponse></block>");
  EXPECT_EQ(str(block.getLoginResponse()), "<b>hi</b>");
}

// Wraps the given content in a playtime with id 4, which later checks rely on. The same config can
// be passed again to test what a second parse keeps or replaces, and count is filled only when it
// is asked for.
PlaytimeConfig& parsePlaytime(PlaytimeConfig& config, const std::string& inner,
                              int* count = nullptr) {
  const std::string xml = "<playtime playtime-id='4'>" + inner + "</playtime>";
  auto document = AdvXMLParser::Document::parse(xml.c_str(), xml.size());
  const int read = config.parse(document->getRoot());
  if (count != nullptr) *count = read;
  return config;
}

TEST(PlaytimeConfigTest, AttributesScriptsAndContentAreReadAndCounted) {
  PlaytimeConfig config;
  const std::string xml =
      "<playtime playtime-id='4' playtime-name='n' event-id='8' modechange-delay='10' "
      "aggregation-delay='20' default-mode='3'>"
      "<content-generation-script infinite-loop-scalar='7'>gen()</content-generation-script>"
      "<event-script>run()</event-script>"
      "<content><poll cid='5' text='P'/><textblock cid='6'/></content></playtime>";
  auto document = AdvXMLParser::Document::parse(xml.c_str(), xml.size());
  // Six attributes, two scripts, two items.
  EXPECT_EQ(config.parse(document->getRoot()), 10);
  EXPECT_EQ(config.getPlaytimeId(), 4);
  EXPECT_EQ(str(config.getPlaytimeName()), "n");
  EXPECT_EQ(config.getEventId(), 8);
  EXPECT_EQ(config.getModeChangeDelay(), 10);
  EXPECT_EQ(config.getAggregationDelay(), 20);
  EXPECT_EQ(config.getDefaultMode(), 3);
  EXPECT_EQ(config.getInfiniteLoopScalar(), 7);
  EXPECT_EQ(str(config.getContentGenerationScript()), "gen()");
  EXPECT_EQ(str(config.getEventScript()), "run()");
  // The poll brings its results along.
  EXPECT_EQ(config.getContentCollection().count(), 3);
}

TEST(PlaytimeConfigTest, TheFirstMailTemplateOfAMidIsKept) {
  PlaytimeConfig config;
  // The second template for mid 3 is ignored within one parse, and the one in the next parse is
  // ignored too. A template without a mid is filed under 0. Both html-body and textBody are
  // accepted as names for the bodies.
  parsePlaytime(
      config,
      "<email><m mid='3' from='a@x' subject='first'><html-body>H</html-body>"
      "<textBody>T</textBody></m><m mid='3' subject='second'/><m subject='zero'/></email>");
  parsePlaytime(config, "<email><m mid='3' subject='third'/></email>");
  MailMessage* mail = config.getMailTemplate(3);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(str(mail->getSubject()), "first");
  EXPECT_EQ(str(mail->getFrom()), "a@x");
  EXPECT_EQ(str(mail->getHtmlBody()), "H");
  EXPECT_EQ(str(mail->getTextBody()), "T");
  ASSERT_NE(config.getMailTemplate(0), nullptr);
  EXPECT_EQ(str(config.getMailTemplate(0)->getSubject()), "zero");
  // No template has mid 1, and the lookup answers with a null pointer, so callers must check the
  // result.
  EXPECT_EQ(config.getMailTemplate(1), nullptr);
}

TEST(PlaytimeConfigTest, TriggersKeepTheirFirstTextAndSpecialUsersAreReplaced) {
  PlaytimeConfig config;
  const std::string atvef =
      "<atvef><content-triggers><t content-type='7' trigger-text='%s'/>"
      "<t content-type='7' trigger-text='later'/></content-triggers>"
      "<announcement-triggers><a mode='1' trigger-text='one'/></announcement-triggers></atvef>";
  // The first parse sets one trigger of each kind and one special user. The second then shows
  // which of them a later parse may change.
  parsePlaytime(config, atvef + "<special-users><user username='u1'/></special-users>");
  parsePlaytime(config,
                "<atvef><announcement-triggers period='45'><a mode='1' trigger-text='again'/>"
                "</announcement-triggers></atvef><special-users><user username='u2'/>"
                "</special-users>");
  // The earlier text wins, both inside one parse and over a second one. The %s comes back as it
  // was written, so nothing is filled in while parsing.
  EXPECT_EQ(str(config.getContentTriggers().lookup(OVMessage::kPoll)), "%s");
  EXPECT_EQ(config.getContentTriggers().count(), 1);
  EXPECT_EQ(str(config.getAnnouncementTriggers().lookup(1)), "one");
  // The period is taken from the second parse even though the trigger text beside it was ignored.
  EXPECT_EQ(config.getAnnouncementPeriod(), 45);
  ASSERT_EQ(config.getSpecialUsers().count(), 1);
  TList<HVNString>::ConstIterator user(config.getSpecialUsers());
  EXPECT_EQ(str(user.iterator()), "u2");
}

// Joins label and status as "label:status", so one comparison covers the order, the names and the
// state of all changes.
std::vector<std::string> statuses(PlaytimeConfig& config) {
  std::vector<std::string> texts;
  for (TList<ChangeMode*>::Iterator it(config.getChangeModes()); !it.isDone(); it.Step()) {
    texts.push_back(str(it.iterator()->getLabel()) + ":" + str(it.iterator()->getStatus()));
  }
  return texts;
}

TEST(PlaytimeConfigTest, SegmentTimesAreReplacedOnEveryParse) {
  PlaytimeConfig config;
  int count = 0;
  // The dates lie far in the past and far in the future, so the outcome does not depend on the day
  // the test runs.
  parsePlaytime(config,
                "<segment-times><s label='past' time='2001-01-01 00:00:00' mode='1'/>"
                "<s label='future' time='2999-01-01 00:00:00' mode='2'/></segment-times>",
                &count);
  // One for the playtime id, and three attributes for each of the two segments, which makes 7. The
  // overdue segment counts as well, because it is kept with an error status and not dropped.
  EXPECT_EQ(count, 1 + 2 * 3);
  EXPECT_EQ(statuses(config),
            (std::vector<std::string>{"past:Error: Past due when created", "future:Pending"}));
  parsePlaytime(config,
                "<segment-times><s label='next' time='2999-06-01 00:00:00' mode='3'/>"
                "</segment-times>");
  ASSERT_EQ(statuses(config), (std::vector<std::string>{"next:Pending"}));
  ChangeMode* next = TList<ChangeMode*>::Iterator(config.getChangeModes()).iterator();
  EXPECT_EQ(next->getMode(), 3);
  // The change takes its playtime id from the enclosing playtime, since the segment itself names
  // none.
  EXPECT_EQ(next->getPlaytimeId(), 4);
  // Elsewhere the playtime keeps its changes.
  parsePlaytime(config, "");
  EXPECT_EQ(config.getChangeModes().count(), 1);
}

TEST(PlaytimeConfigTest, OperatorsAddAndRemoveModeChanges) {
  PlaytimeConfig config;
  // The empty content still sets the playtime id to 4, which the added change must carry.
  parsePlaytime(config, "");
  ChangeMode* added =
      config.addChangeMode("extra", 5, SystemTime(HVNString("2999-01-01 00:00:00")));
  EXPECT_EQ(config.getChangeModes().count(), 1);
  EXPECT_EQ(added->getPlaytimeId(), 4);
  ChangeMode stranger(4, "other", SystemTime::now(), 1);
  // This change was never added to the config and lives on the stack. Passing it must leave the
  // list as it is, even though it has the same playtime id.
  config.removeChangeMode(&stranger);
  EXPECT_EQ(config.getChangeModes().count(), 1);
  config.removeChangeMode(added);
  EXPECT_EQ(config.getChangeModes().count(), 0);
}

}  // namespace
