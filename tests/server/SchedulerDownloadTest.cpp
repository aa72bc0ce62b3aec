// Configuration downloads against a configuration service on 127.0.0.1: three attempts and the
// failure texts (missing, refused, silent, not XML), the refresh interval (none for 0 or less,
// never a wrapped delay), a block loaded at once, and playtime configurations for their events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketErrors.h"
#include "server/cluster/EventConfigDownloadHandler.h"
#include "server/cluster/PlaytimeConfigDownloadHandler.h"
#include "tests/server/SchedulerTestSupport.h"

namespace {

using SchedulerDownloadTest = SchedulerFixture;

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The line a body that is not XML gives, with the parser's own line, column and text.
std::string malformedLine(const std::string& where, const std::string& body) {
  // The test parses the same body itself and takes line, column and text from the exception, so
  // the expected message follows the parser's wording instead of a copy of it.
  try {
    AdvXMLParser::Document::parse(HVNString(body.c_str()));
  } catch (const AdvXMLParser::ParsingException& e) {
    return "Malformatted XML in " + where + " at line " + std::to_string(e.getLine()) +
           ", column " + std::to_string(e.getColumn()) + ".  " + e.getMessage() + ".";
  }
  // Reached only when the parse throws nothing. ADD_FAILURE is used because the ASSERT macros
  // return without a value and would not compile in a function that returns a string.
  ADD_FAILURE() << "the body is well-formed";
  return "";
}

// The code is printed as passed in: an HTTP status such as 404 stays positive, a socket error
// arrives already negated by the caller.
std::string failureLine(const char* kind, const HVNString& url, int code) {
  return std::string("Unable to download ") + kind + " from " + url.c_str() +
         ".  Error code = " + std::to_string(code) + ".";
}

struct ListFailureCase {
  const char* name;
  const char* service;  // "files" without the list, "silent", or "" for none at all
  int code;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in its output.
// Without it the struct would be shown as raw bytes.
void PrintTo(const ListFailureCase& c, std::ostream* out) { *out << c.name; }

class SchedulerListFailureTest : public SchedulerFixture,
                                 public ::testing::WithParamInterface<ListFailureCase> {};

TEST_P(SchedulerListFailureTest, TheListIsTriedThreeTimesAndTheLastCodeReported) {
  const ListFailureCase& failure = GetParam();
  // An empty service text starts with its terminating NUL, which marks the case where no service
  // is started.
  const bool served = failure.service[0] != '\0';
  const uint16_t port = served ? startService(failure.service) : refusingPort();
  // Built by hand because url() uses port_, which stays 0 when no service was started.
  const HVNString listUrl(("http://127.0.0.1:" + std::to_string(port) + listPath()).c_str());
  ::testing::internal::CaptureStdout();
  startScheduler("0", port);
  const std::string line = failureLine("event list", listUrl, failure.code);
  const bool reported = awaitLogged(line);
  // The capture ends before the first ASSERT. An early return with the capture still open would
  // break the next test that starts one.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reported);
  // Three attempts give three error lines but only two requeues, since the last failure is
  // reported instead of tried again.
  EXPECT_EQ(occurrences(out, "ERROR in download! Requeuing...\n"), 2);
  EXPECT_EQ(occurrences(out, "Received error " + std::to_string(failure.code) +
                                 " while downloading EventList\n"),
            3);
  // Without a service, service_ is null and requests() would dereference it, so the refused case
  // skips this count.
  if (served) {
    EXPECT_EQ(requests(listPath()), 3);
  }
  // At level 0, on the scheduler's node.
  std::unique_ptr<AdvXMLParser::Document> tree = dumpTree();
  const std::string message = console_.textWith(line);
  EXPECT_NE(message.find("<error "), std::string::npos) << message;
  EXPECT_NE(message.find("node-id=\"" +
                         std::string(schedulerNode(*tree)->getAttribute("node-id").c_str()) + "\""),
            std::string::npos)
      << message;
  // Exactly one operator message: the two failures that led to a requeue must not produce their
  // own.
  EXPECT_EQ(logged(line), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Services, SchedulerListFailureTest,
    ::testing::Values(ListFailureCase{"Missing", "files", 404},
                      ListFailureCase{"Refused", "", -platform::kConnectionRefused},
                      ListFailureCase{"Silent", "silent", -platform::kConnectionTimedOut}),
    [](const ::testing::TestParamInfo<ListFailureCase>& c) { return c.param.name; });

TEST_F(SchedulerDownloadTest, AListThatArrivesIsNotedInTheTraceNotOnTheTerminal) {
  TempTraceDir traces;
  startService();
  // Even an empty list carries the end marker, whose download line is what awaitRefreshes()
  // counts.
  serveList({});
  ::testing::internal::CaptureStdout();
  startScheduler();
  const bool reconciled = awaitRefreshes(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(out, "");
  const std::vector<std::string> lines = traces.traceLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return traceText(line) == "Received the EventList";
                          }),
            1);
}

TEST_F(SchedulerDownloadTest, AListThatIsNotXmlIsReportedAndLeavesThePendingBlocks) {
  startService();
  serveList({{"12", ""}});
  // A start one hour ahead (3600000 ms) keeps the block pending for the whole test.
  serveBlock("12", "Quiz Night", fromNow(3600000));
  startScheduler();
  ASSERT_TRUE(awaitPendingNames({"Quiz Night"}));
  // The node id is kept for comparison below: a block removed and added again could show the same
  // name under another id.
  const std::string pending = pendingNodeId("Quiz Night");

  const std::string body = "<event-list>\n  <event block-id='12'>\n</event-list>\n";
  serve(listPath(), body);
  // Called directly, not through refresh(), which would wait for an end marker line that this list
  // can never produce.
  Scheduler::refreshEventList();
  const std::string line = malformedLine("the event list", body);
  EXPECT_NE(line.find(" at line 3, column "), std::string::npos) << line;
  EXPECT_TRUE(awaitLogged(line));
  // One request at start and one for the refresh: a body that arrives but does not parse is not
  // fetched again.
  EXPECT_EQ(requests(listPath()), 2);
  EXPECT_EQ(pendingNodeId("Quiz Night"), pending);
  // Reconciled once only: the second list never reached the scheduler.
  EXPECT_EQ(logged("Downloading the config for end."), 1);
}

TEST_F(SchedulerDownloadTest, ADownloadInFlightAtShutDownEndsWithTheRegistry) {
  const uint16_t port = startService("silent");
  // Replaces the fixture's 300 ms so that the request cannot time out before the shutdown. It must
  // be set before startScheduler(), which hands the limits to the downloader.
  limits_.noProgressTimeoutMs = 60000;
  ::testing::internal::CaptureStdout();
  startScheduler("0", port);
  const bool requested = awaitRequests(listPath(), 1);
  // The reactor's end reports the download aborted; the new attempt that asks for is cancelled
  // at once, which deletes the handler.
  EventRegistry::release();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(requested);
  EXPECT_EQ(occurrences(out, "Received error " + std::to_string(-platform::kOperationAborted) +
                                 " while downloading EventList\n"),
            1);
  // Still one request, so the new attempt was cancelled before it reached the service.
  EXPECT_EQ(requests(listPath()), 1);
}

struct BlockFailureCase {
  const char* name;
  const char* body;  // null: not served
  // Requests expected for the block: three when the download fails, one when a body arrives but
  // cannot be parsed.
  int attempts;
};

void PrintTo(const BlockFailureCase& c, std::ostream* out) { *out << c.name; }

class SchedulerBlockFailureTest : public SchedulerFixture,
                                  public ::testing::WithParamInterface<BlockFailureCase> {};

TEST_P(SchedulerBlockFailureTest, ABlockThatCannotBeReadIsReportedAndNotScheduled) {
  startService();
  serveList({{"12", ""}});
  // With a null body no file is written, and the service answers 404.
  if (GetParam().body != nullptr) serve(blockPath("12"), GetParam().body);
  startScheduler();
  const std::string line = GetParam().body != nullptr
                               ? malformedLine("configuration", GetParam().body)
                               : failureLine("event config", url(blockPath("12")), 404);
  EXPECT_TRUE(awaitLogged(line));
  EXPECT_EQ(requests(blockPath("12")), GetParam().attempts);
  EXPECT_TRUE(pendingNames().empty());
  // Nothing may be started either: a block that failed must not turn up as a running event.
  EXPECT_EQ(registry_->countEvents(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SchedulerBlockFailureTest,
    ::testing::Values(BlockFailureCase{"Missing", nullptr, 3},
                      BlockFailureCase{"NotXml", "<block block-id='12'\n start-time=>", 1}),
    [](const ::testing::TestParamInfo<BlockFailureCase>& c) { return c.param.name; });

struct IntervalCase {
  const char* name;
  const char* interval;  // the "refresh-interval" text; empty: not configured
  bool periodic;
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.name; }

class SchedulerIntervalTest : public SchedulerFixture,
                              public ::testing::WithParamInterface<IntervalCase> {};

// The largest interval checks the conversion to milliseconds: 2147483647 times 1000 would wrap to
// -1000 in 32 bits, a time already past.
TEST_P(SchedulerIntervalTest, OnlyAPositiveIntervalRefreshesAgainBeforeItsTime) {
  startService();
  serveList({});
  startScheduler(GetParam().interval);
  ASSERT_TRUE(awaitRefreshes(1));
  // The second refresh must come without refresh() being called.
  if (GetParam().periodic) {
    EXPECT_TRUE(awaitRefreshes(2));
    return;
  }
  // A refresh rescheduled without pause, or for a delay that wrapped into the past, would have
  // run again many times over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(logged("Refreshing the event list."), 1);
  EXPECT_EQ(requests(listPath()), 1);
  // A refresh on request must still work when no periodic one is due, and it adds exactly one
  // fetch of the list.
  refresh();
  EXPECT_EQ(requests(listPath()), 2);
}

INSTANTIATE_TEST_SUITE_P(Intervals, SchedulerIntervalTest,
                         ::testing::Values(IntervalCase{"Zero", "0", false},
                                           IntervalCase{"Negative", "-1", false},
                                           IntervalCase{"MostNegative", "-2147483648", false},
                                           IntervalCase{"Default", "", false},
                                           IntervalCase{"Largest", "2147483647", false},
                                           IntervalCase{"OneSecond", "1", true}),
                         [](const ::testing::TestParamInfo<IntervalCase>& c) {
                           return c.param.name;
                         });

TEST_F(SchedulerDownloadTest, ALoadedBlockStartsAtOnceWhateverItsStartTime) {
  startService();
  // The list does not name block 42, so the event can only come from the handler queued below.
  serveList({});
  serveBlock("42", "Loaded", fromNow(3600000));
  startScheduler();
  HTTPDownloader::instance()->queue(new EventConfigDownloadHandler(
      "42", url(blockPath("42")), registry_->getMasterEventsNode(), true, false, true));
  EventLogic* event = nullptr;
  // The lambda keeps the pointer it polled for, and the release() below gives that reference back.
  ASSERT_TRUE(waitUntil([&] { return (event = registry_->retrieveEvent(42)) != nullptr; }));
  bool master = false;
  // The flag is read on the event's own reactor and copied out, so the test thread does not touch
  // the running event's state.
  runOnReactor(*event, [&] { master = event->isMaster(); });
  EXPECT_TRUE(master);
  event->release();
  // Although its start is an hour away, the block must not have passed through the pending list
  // and stayed there.
  EXPECT_TRUE(pendingNames().empty());
}

class SchedulerPlaytimeDownloadTest : public SchedulerFixture {
 protected:
  EventLogic* startEvent() {
    auto block = AdvXMLParser::Document::parse(HVNString("<block block-id='42' block-name='Q'/>"));
    return registry_->createEvent(block, true, false, false);
  }
  // As a member it lasts through TearDown(), where a local would already be gone.
  TempTraceDir traces_;
};

TEST_F(SchedulerPlaytimeDownloadTest, APlaytimeConfigurationReachesItsEventAsACommand) {
  startService();
  serveList({});
  serve("/playtime/345.xml", "<playtime playtime-id='345'/>");
  startScheduler();
  EventLogic* event = startEvent();
  ASSERT_NE(event, nullptr);
  HTTPDownloader::instance()->queue(new PlaytimeConfigDownloadHandler(
      url("/playtime/345.xml"), registry_->getMasterEventsNode(), event));
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Received an updated config for playtime 345."); }));
  // Back to one reference once the download and the command have let go of the event.
  EXPECT_TRUE(waitUntil([&] { return event->getReferenceCount() == 1; }));
}

TEST_F(SchedulerPlaytimeDownloadTest, APlaytimeDownloadHoldsItsEventUntilItsLastAttempt) {
  const uint16_t port = startService("silent");
  startScheduler("0", port);
  EventLogic* event = startEvent();
  ASSERT_NE(event, nullptr);
  const HVNString playtimeUrl = url("/playtime/345.xml");
  HTTPDownloader::instance()->queue(
      new PlaytimeConfigDownloadHandler(playtimeUrl, registry_->getMasterEventsNode(), event));
  EXPECT_TRUE(awaitRequests("/playtime/345.xml", 1));
  // One reference from its creation and one held for the download, which the silent service keeps
  // open.
  EXPECT_EQ(event->getReferenceCount(), 2);
  EXPECT_TRUE(
      awaitLogged(failureLine("playtime config", playtimeUrl, -platform::kConnectionTimedOut)));
  EXPECT_EQ(requests("/playtime/345.xml"), 3);
  // Waited for rather than checked at once, because the reference may be dropped shortly after the
  // failure is logged.
  EXPECT_TRUE(waitUntil([&] { return event->getReferenceCount() == 1; }));
}

}  // namespace
