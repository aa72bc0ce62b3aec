// Scheduler against a configuration service on 127.0.0.1: new blocks downloaded once and shown
// as pending, started at their start times as master events, reconciled with every later list
// (kept, replaced, cancelled), a start time in the past started once only, and the operator's
// two refresh commands.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/cluster/Command.h"
#include "tests/server/SchedulerTestSupport.h"

namespace {

using AdvXMLParser::Element;

using SchedulerTest = SchedulerFixture;

// Returns a copy of the text, so comparisons are by value and do not depend on the element
// afterwards.
std::string attribute(Element* element, const char* name) {
  return element->getAttribute(name).c_str();
}

// Serialises the element as the tree would write it, so a test can check attribute order and
// punctuation as well as values.
std::string written(Element* element) {
  HVNString text;
  element->write(text);
  return text.c_str();
}

// A start time in whole seconds, which its text gives back exactly.
SystemTime wholeSecondsFromNow(int seconds) {
  // The milliseconds are dropped, not rounded, so the result lies up to 999 ms closer than asked:
  // at 10:00:00.700, two seconds from now gives 10:00:02.000, which is 1.3 s away.
  SystemTime time = SystemTime::now();
  time.addMilliseconds(int64_t{seconds} * 1000);
  return SystemTime(time.year(), time.month(), time.day(), time.hour(), time.minute(),
                    time.second(), 0);
}

// Serves in two roles: as a "last-modified" older than any download made during a test, and as a
// start time that is already due.
constexpr char kPast[] = "2000-01-01 00:00:00.000";

TEST_F(SchedulerTest, ANewBlockIsDownloadedOnceAndWaitsOnItsNodeForItsStartTime) {
  // The service comes first because its port goes into the server's configuration, and the files
  // are written before startScheduler() because the scheduler fetches the list at once.
  startService();
  const std::string start = timeText(wholeSecondsFromNow(3600));
  serveList({{"12", kPast}});
  serveBlock("12", "Quiz Night", start);
  const SystemTime before = SystemTime::now();
  startScheduler();
  // The end marker closes the list, so its download line shows that the entry for 12 has been
  // handled. The block's own download may still be under way, hence the second wait for its name.
  ASSERT_TRUE(awaitRefreshes(1));
  ASSERT_TRUE(awaitPendingNames({"Quiz Night"}));
  refresh();  // the same list again: nothing changes
  // One refresh comes from the scheduler's start and one from refresh(). The dated entry for 12 is
  // older than its download, so the second pass leaves the block alone.
  EXPECT_EQ(logged("Refreshing the event list."), 2);
  EXPECT_EQ(logged("Downloading the config for 12."), 1);
  EXPECT_EQ(requests(blockPath("12")), 1);
  // A pending block is not an event yet: the registry knows nothing of 12 before its start time.
  EXPECT_EQ(registry_->retrieveEvent(12), nullptr);

  // The tree is parsed from one dump and is therefore a snapshot; later changes on the server do
  // not show in it.
  std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
  Element* scheduler = schedulerNode(*tree);
  EXPECT_EQ(attribute(scheduler, "name"), "Pending Events");
  EXPECT_EQ(attribute(scheduler->getElement("commands")->getElement("command"), "name"),
            "Refresh pending events");
  // at() throws on an empty list, so a missing pending node fails the test instead of reading past
  // the end.
  Element* pending = children(scheduler, "pending_event").at(0);

  Element* blockId = statistic(pending, "Block ID");
  EXPECT_EQ(attribute(blockId, "type"), "integer");
  EXPECT_EQ(attribute(blockId, "value"), "12");
  EXPECT_EQ(attribute(blockId, "units"), "");
  EXPECT_EQ(attribute(blockId, "desc"), "The unique ID for this block");

  Element* startTime = statistic(pending, "Start Time");
  EXPECT_EQ(attribute(startTime, "type"), "text");
  EXPECT_EQ(attribute(startTime, "value"), start);
  EXPECT_EQ(attribute(startTime, "units"), "time (UTC)");
  EXPECT_EQ(attribute(startTime, "desc"), "The time at which this block will begin executing");

  Element* lastModified = statistic(pending, "Last Modified");
  EXPECT_EQ(attribute(lastModified, "type"), "text");
  const SystemTime downloaded(lastModified->getAttribute("value"));
  EXPECT_TRUE(downloaded.isValid());
  // The lower bound was taken before the scheduler started. A download within that same
  // millisecond could read back as one earlier, which is what -1 allows.
  EXPECT_GE(downloaded.millisecondsSince(before), -1);  // its text may read 1 ms low
  EXPECT_LE(downloaded, SystemTime::now());
  EXPECT_EQ(attribute(lastModified, "units"), "time (UTC)");
  EXPECT_EQ(attribute(lastModified, "desc"),
            "The time at which the current configuration for the block was downloaded");

  Element* timeToStart = statistic(pending, "Time to Start");
  EXPECT_EQ(attribute(timeToStart, "type"), "countdown");
  // The countdown carries the absolute start time rather than the seconds left, so the expected
  // text does not depend on when the dump was made.
  EXPECT_EQ(attribute(timeToStart, "exec-time"), start);
  EXPECT_EQ(attribute(timeToStart, "units"), "time");
  EXPECT_EQ(attribute(timeToStart, "desc"), "Time remaining before the block starts executing");

  EXPECT_EQ(attribute(pending->getElement("commands")->getElement("command"), "name"),
            "Refresh block configuration");
}

TEST_F(SchedulerTest, APendingBlockStartsAtItsStartTimeAsAMasterEvent) {
  startService();
  // After truncation the start is between one and two seconds away: time to see the block pending
  // first, without a long wait.
  const SystemTime start = wholeSecondsFromNow(2);
  serveList({{"12", ""}});
  serveBlock("12", "Quiz Night", timeText(start));
  startScheduler();
  ASSERT_TRUE(awaitPendingNames({"Quiz Night"}));
  EventLogic* event = nullptr;
  // The condition stores the pointer it finds and ends the wait at the first one that is not null,
  // so a single reference is held, which release() gives back below.
  ASSERT_TRUE(waitUntil([&] { return (event = registry_->retrieveEvent(12)) != nullptr; },
                        std::chrono::seconds(20)));
  // Read after the event was found, so this shows that the block did not start early.
  EXPECT_GE(SystemTime::now(), start);
  bool master = false;
  runOnReactor(*event, [&] { master = event->isMaster(); });
  EXPECT_TRUE(master);
  event->release();
  EXPECT_TRUE(awaitLogged("Starting event 12."));
  // The node goes with the task.
  EXPECT_TRUE(waitUntil([&] {
    std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
    return children(schedulerNode(*tree), "pending_event").empty();
  }));
}

// One relation between the list's date and the download time, with the reaction expected from the
// scheduler.
struct LastModifiedCase {
  const char* name;
  // The entry's "last-modified" from the download time of the pending configuration.
  std::string (*lastModified)(const std::string& downloaded);
  bool downloadsAgain;
};

// Lets GoogleTest describe a case by its name instead of dumping the bytes of the struct.
void PrintTo(const LastModifiedCase& c, std::ostream* out) { *out << c.name; }

class SchedulerLastModifiedTest : public SchedulerFixture,
                                  public ::testing::WithParamInterface<LastModifiedCase> {};

TEST_P(SchedulerLastModifiedTest, OnlyANewerOrUnreadableDateReplacesThePendingConfiguration) {
  startService();
  serveList({{"12", ""}});
  serveBlock("12", "Quiz Night", timeText(wholeSecondsFromNow(3600)));
  startScheduler();
  ASSERT_TRUE(awaitPendingNames({"Quiz Night"}));
  // A replacement has the same block name, so the node id is what tells the new pending block from
  // the old one.
  const std::string firstNode = pendingNodeId("Quiz Night");
  std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
  // Taken from the tree because the "Equal" case must send back exactly the text that the server
  // shows.
  const std::string downloaded = attribute(
      statistic(children(schedulerNode(*tree), "pending_event").at(0), "Last Modified"), "value");

  serveList({{"12", GetParam().lastModified(downloaded)}});
  // Returns once the scheduler has gone through the whole list, so the log line for 12, if there
  // is one, is already there and can be counted without a wait.
  refresh();
  const std::string updated = "An updated config is available for 12 and will now be downloaded.";
  if (GetParam().downloadsAgain) {
    EXPECT_EQ(logged(updated), 1);
    EXPECT_TRUE(awaitRequests(blockPath("12"), 2));
    // An empty id means the block is absent at that moment, which may be the gap between the old
    // node and the new one; it does not count as a replacement.
    EXPECT_TRUE(waitUntil([&] {
      const std::string node = pendingNodeId("Quiz Night");
      return !node.empty() && node != firstNode;
    })) << "the pending block was not replaced";
  } else {
    EXPECT_EQ(logged(updated), 0);
    EXPECT_EQ(requests(blockPath("12")), 1);
    // The same id shows that the pending block was left in place, not dropped and built again.
    EXPECT_EQ(pendingNodeId("Quiz Night"), firstNode);
  }
  EXPECT_EQ(pendingNames(), std::vector<std::string>{"Quiz Night"});
}

// An equal date does not count as newer. The "Missing" case yields an empty text, for which
// serveList() leaves the attribute out, and the scheduler then downloads again just as it does for
// a date it cannot read.
INSTANTIATE_TEST_SUITE_P(
    Dates, SchedulerLastModifiedTest,
    ::testing::Values(
        LastModifiedCase{"Older", [](const std::string&) { return std::string(kPast); }, false},
        LastModifiedCase{"Equal", [](const std::string& downloaded) { return downloaded; }, false},
        LastModifiedCase{"Newer", [](const std::string&) { return fromNow(3600000); }, true},
        LastModifiedCase{"Missing", [](const std::string&) { return std::string(); }, true},
        LastModifiedCase{"Unreadable", [](const std::string&) { return std::string("today"); },
                         true}),
    [](const ::testing::TestParamInfo<LastModifiedCase>& c) { return c.param.name; });

TEST_F(SchedulerTest, BlocksTheListNoLongerNamesAreCancelledAndAnEmptyListCancelsAll) {
  startService();
  serveList({{"12", ""}, {"13", ""}});
  serveBlock("12", "First", timeText(wholeSecondsFromNow(3600)));
  serveBlock("13", "Second", timeText(wholeSecondsFromNow(3600)));
  startScheduler();
  ASSERT_TRUE(awaitPendingNames({"First", "Second"}));
  const std::string second = pendingNodeId("Second");

  // The old date matters: an entry without one would be downloaded again, giving 13 a new node and
  // a second request, and the checks below would fail.
  serveList({{"13", kPast}});
  refresh();
  EXPECT_TRUE(awaitPendingNames({"Second"}));
  EXPECT_EQ(pendingNodeId("Second"), second);

  // The end marker is still written, so the list names no block that the service has, yet
  // refresh() can tell when it has been worked through.
  serveList({});
  refresh();
  EXPECT_TRUE(waitUntil([&] {
    std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
    return children(schedulerNode(*tree), "pending_event").empty();
  }));
  // One request for either block means that 13 was kept rather than fetched again, and that
  // cancelling did not trigger a download.
  EXPECT_EQ(requests(blockPath("12")), 1);
  EXPECT_EQ(requests(blockPath("13")), 1);
  EXPECT_EQ(registry_->countEvents(), 0);
}

TEST_F(SchedulerTest, AStartTimeInThePastStartsOnceHoweverOftenTheListIsRefreshed) {
  startService();
  // Here kPast is the entry's date; in the next line it is the block's start time, which makes the
  // event start as soon as its configuration arrives.
  serveList({{"12", kPast}});
  serveBlock("12", "Rerun", kPast);
  startScheduler();
  EventLogic* event = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (event = registry_->retrieveEvent(12)) != nullptr; }));
  refresh();
  refresh();
  EXPECT_EQ(logged("Downloading the config for 12."), 1);
  EXPECT_EQ(requests(blockPath("12")), 1);
  // Counts a fragment of the message, unlike logged(), which needs the full text. A second attempt
  // to start the running event would show up here.
  EXPECT_EQ(console_.count("Unable to start event with block ID 12"), 0);

  // Nor once the event has ended.
  event->queueShutdown();
  event->release();
  ASSERT_TRUE(waitUntil([&] { return registry_->countEvents() == 0; }));
  // The registry is empty by now, so it is the unchanged date, not a running event, that keeps the
  // block from being downloaded again.
  refresh();
  EXPECT_EQ(requests(blockPath("12")), 1);
  EXPECT_EQ(registry_->countEvents(), 0);

  // A newer configuration runs it again.
  serveList({{"12", fromNow(3600000)}});
  refresh();
  EXPECT_EQ(logged("An updated config is available for 12 and will now be downloaded."), 1);
  // The block file still has the past start time, so the new configuration starts at once instead
  // of becoming pending.
  EXPECT_TRUE(waitUntil([&] { return registry_->countEvents() == 1; }));
  EXPECT_EQ(requests(blockPath("12")), 2);
}

TEST_F(SchedulerTest, ASecondConfigurationForAPendingBlockIsDropped) {
  startService();
  // Both entries are handled in one pass, before a configuration is there to compare with, so two
  // downloads run and the later arrival finds the block already pending.
  serveList({{"12", ""}, {"12", ""}});
  serveBlock("12", "Twice", timeText(wholeSecondsFromNow(3600)));
  startScheduler();
  EXPECT_TRUE(awaitLogged(
      "Received a configuration for block 12, but we already have a config for the block.  "
      "We'll dump the new one"));
  // The service reports a path before answering it, so both requests are on record once the second
  // configuration has been refused.
  EXPECT_EQ(requests(blockPath("12")), 2);
  EXPECT_EQ(pendingNames(), std::vector<std::string>{"Twice"});
}

struct StartTimeCase {
  const char* name;
  const char* startTime;  // empty: none
  // The complete operator message, in plain text: logged() escapes it for XML, so the quotes
  // around "at noon" need no escaping here.
  const char* refusal;
};

void PrintTo(const StartTimeCase& c, std::ostream* out) { *out << c.name; }

class SchedulerStartTimeTest : public SchedulerFixture,
                               public ::testing::WithParamInterface<StartTimeCase> {};

TEST_P(SchedulerStartTimeTest, ABlockWithoutAUsableStartTimeIsNotScheduled) {
  startService();
  serveList({{"12", ""}});
  serveBlock("12", "Timeless", GetParam().startTime);
  startScheduler();
  ASSERT_TRUE(awaitRefreshes(1));
  // The end of the refresh says nothing about the download of 12, so the refusal needs a wait of
  // its own. Once it is logged, the block has been dealt with and its absence can be checked
  // directly.
  EXPECT_TRUE(awaitLogged(GetParam().refusal));
  EXPECT_EQ(requests(blockPath("12")), 1);
  EXPECT_TRUE(pendingNames().empty());
  EXPECT_EQ(registry_->countEvents(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SchedulerStartTimeTest,
    ::testing::Values(StartTimeCase{"Missing", "",
                                    "The downloaded configuration for block 12 did not include a "
                                    "start-time attribute.  We cannot schedule this event to run"},
                      StartTimeCase{"Unreadable", "at noon",
                                    "The downloaded configuration for block 12 has a start-time "
                                    "that is not a time (\"at noon\").  We cannot schedule this "
                                    "event to run"}),
    [](const ::testing::TestParamInfo<StartTimeCase>& c) { return c.param.name; });

// Runs the command of that id as a console's "exec-cmd" without arguments would.
void executeCommand(const std::string& commandId) {
  // A failed ASSERT_NE leaves just this lambda: execute() is not called on null, the test is
  // marked as failed, and the caller carries on.
  onManagement([&] {
    Command* command = Management::instance()->findCommand(std::stoi(commandId));
    ASSERT_NE(command, nullptr);
    AdvXMLParser::Document args("args");
    command->execute(args.getRoot());
  });
}

TEST_F(SchedulerTest, TheOperatorsCommandsRefreshTheListAndOneBlock) {
  startService();
  // With this old date the list command has no reason to fetch 12 again, so a second request can
  // be put down to the block's own command.
  serveList({{"12", kPast}});
  serveBlock("12", "Quiz Night", timeText(wholeSecondsFromNow(3600)));
  startScheduler();
  ASSERT_TRUE(awaitPendingNames({"Quiz Night"}));
  const std::string firstNode = pendingNodeId("Quiz Night");
  std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
  Element* scheduler = schedulerNode(*tree);
  Element* listCommand = scheduler->getElement("commands")->getElement("command");
  Element* pending = children(scheduler, "pending_event").at(0);
  Element* blockCommand = pending->getElement("commands")->getElement("command");
  // The ids differ from run to run and are therefore read from the element itself; the parent must
  // be the id of the node that holds the command.
  EXPECT_EQ(written(listCommand),
            "\n<command cmd-id=\"" + attribute(listCommand, "cmd-id") +
                "\" name=\"Refresh pending events\" prompt=\"This command will refresh the list "
                "of pending events and initiate a download of any new/updated block "
                "configurations.  Do you wish to continue?\" enabled=\"1\" parent=\"" +
                attribute(scheduler, "node-id") + "\"/>");
  EXPECT_EQ(written(blockCommand),
            "\n<command cmd-id=\"" + attribute(blockCommand, "cmd-id") +
                "\" name=\"Refresh block configuration\" prompt=\"This command will initiate a "
                "download of the latest configuration from the database.  Do you wish to "
                "continue?\" enabled=\"1\" parent=\"" +
                firstNode + "\"/>");

  executeCommand(attribute(listCommand, "cmd-id"));
  // The command goes around refresh(), whose counter stays at 1, so the total is given by hand:
  // the fetch at the start plus this one.
  EXPECT_TRUE(awaitRefreshes(2));
  EXPECT_EQ(requests(blockPath("12")), 1);

  // The block's own refresh replaces its pending configuration, whatever the list says.
  executeCommand(attribute(blockCommand, "cmd-id"));
  EXPECT_TRUE(awaitRequests(blockPath("12"), 2));
  EXPECT_TRUE(waitUntil([&] {
    const std::string node = pendingNodeId("Quiz Night");
    return !node.empty() && node != firstNode;
  }));
  EXPECT_EQ(pendingNames(), std::vector<std::string>{"Quiz Night"});
}

}  // namespace
