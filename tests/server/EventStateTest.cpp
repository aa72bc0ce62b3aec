// The event script host: the script's clock and schedule, mode changes, aborts and the watchdog,
// argument failures, compile failures, and the lines on its node, against a recording event and
// the real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/Events.h"
#include "runtime/SystemTime.h"
#include "server/cluster/Management.h"
#include "server/cluster/Monitor.h"
#include "server/engine/EventScriptTarget.h"
#include "server/engine/EventState.h"
#include "tests/platform/ScriptEngineEnvironment.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/EventTestSupport.h"
#include "tests/server/ManagementTestSupport.h"

namespace {

using namespace std::chrono_literals;

// A run's end shows as one of these two lines. runScript() waits for either of them, so a change
// to the host's wording must be made here too, or each wait runs out its time.
constexpr char kCompleted[] = "The current script has successfully completed execution.";
constexpr char kNotCompleted[] = "The current script did not complete execution.";
// The recorded text of the call that closes a completed run. Its absence from the target's calls
// is how the tests tell that a run was aborted, stopped by the watchdog or ended by a failure.
constexpr char kAdvance[] = "queueAdvancePlaytime()";
// Long enough that only an abort, not the watchdog, stops a script in the tests that abort.
constexpr auto kLongBudget = 60s;
// The value is also written out inside scripts and expected texts, such as "while (s.GetMode() ==
// 4)" and "publishContent(9, 4, 0)", so changing it here alone breaks those tests.
constexpr int32_t kFirstMode = 4;

// What the script asked of its event, as text, with the time each call came.
class RecordingTarget : public EventScriptTarget {
 public:
  // The text is what most tests compare. The time serves the test that measures when a send came
  // after a wait.
  struct Call {
    std::string text;
    SystemTime at;
  };

  void publishContent(const ContentIdentifier& identifier, int32_t dbid) override {
    record("publishContent(" + ids(identifier) + ", " + std::to_string(dbid) + ")");
  }
  // The recorded text keeps the parameter order, with distribute fifth, ahead of the playtime and
  // event ids. The host's log line for the same call puts distribute last, so the two expected
  // texts differ.
  void updateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                   bool distribute, int32_t playtimeId, int32_t eventId) override {
    record("updateState(" + std::to_string(segment) + ", " + std::to_string(round) + ", " +
           std::to_string(roundOffset) + ", " + std::to_string(scene) + ", " +
           (distribute ? "true" : "false") + ", " + std::to_string(playtimeId) + ", " +
           std::to_string(eventId) + ")");
  }
  void calcLocalResults(const ContentIdentifier& identifier, bool distribute,
                        int32_t dbid) override {
    record("calcLocalResults(" + ids(identifier) + ", " + (distribute ? "true" : "false") + ", " +
           std::to_string(dbid) + ")");
  }
  void assignPulledContent(const HVNString& name, const ContentIdentifier& identifier) override {
    record("assignPulledContent(" + std::string(name.c_str()) + ", " + ids(identifier) + ")");
  }
  void queueResetPoints() override { record("queueResetPoints()"); }
  void queueTearLogs() override { record("queueTearLogs()"); }
  void queueAdvancePlaytime() override { record(kAdvance); }

  // Returns a copy made under the lock, so a test can walk the calls while a running script adds
  // more.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  // Reads through calls() and takes no lock itself: std::mutex is not recursive, so holding it
  // here as well would deadlock.
  std::vector<std::string> texts() {
    std::vector<std::string> texts;
    for (const Call& call : calls()) texts.push_back(call.text);
    return texts;
  }
  // Each poll takes a fresh copy of the calls. A matching call from an earlier run satisfies the
  // wait at once, so a test that repeats a script must clear() first.
  bool awaitCall(const std::string& text) {
    return waitUntil([&] {
      for (const Call& call : calls()) {
        if (call.text == text) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

 private:
  static std::string ids(const ContentIdentifier& identifier) {
    return std::to_string(identifier.getType()) + ", " + std::to_string(identifier.getId());
  }
  // The time is read while the lock is held, so the stored order and the order in which the times
  // were taken agree.
  void record(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back({std::move(text), SystemTime::now()});
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
};

// One "msg" line as the consoles receive it.
struct LogLine {
  // Taken from the name of the element inside "msg", not from a number.
  std::string level;  // "error", "warn" or "info"
  int32_t nodeId;
  std::string text;
};

// Undoes one level of escaping.
std::string unescapeXml(std::string text) {
  // The ampersand must come last. The text "&amp;lt;" stands for "&lt;" and comes out so; were
  // "&amp;" replaced first, the later pass for "&lt;" would turn it into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    // The search goes on after the character just put in, so a new "&" is not read again:
    // "&amp;amp;" becomes "&amp;" and stays that way.
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), character);
    }
  }
  return text;
}

// The consoles' texts read as the node's log lines.
class ScriptConsole : public RecordingConsole {
 public:
  std::vector<LogLine> lines() {
    // The three groups are the level, the node id and the text. The text group may stop at the
    // first quote because quotes within the text arrive escaped. The pattern is static so that it
    // is compiled once, as lines() is called over and over by the polling waits.
    static const std::regex msg(
        "<msg>\\s*<(error|warn|info) time=\"[^\"]*\" node-id=\"(\\d+)\" text=\"([^\"]*)\"");
    std::vector<LogLine> lines;
    for (const std::string& text : texts()) {
      std::smatch match;
      // Texts that are not log lines, such as the adding or removing of a node, do not match and
      // are passed over. One line at most is taken from each text.
      if (std::regex_search(text, match, msg)) {
        lines.push_back({match[1], std::stoi(match[2]), unescapeXml(match[3])});
      }
    }
    return lines;
  }
  std::vector<std::string> lineTexts() {
    std::vector<std::string> texts;
    for (const LogLine& line : lines()) texts.push_back(line.text);
    return texts;
  }
  // Compares the whole unescaped text, so a line that merely contains the wanted words is not
  // counted.
  int lineCount(const std::string& text) {
    int n = 0;
    for (const LogLine& line : lines()) n += line.text == text;
    return n;
  }
  // The level of the first line with the text, or "" when there is none.
  std::string levelOf(const std::string& text) {
    for (const LogLine& line : lines()) {
      if (line.text == text) return line.level;
    }
    return "";
  }
  // The console is never cleared within a test, so a line from an earlier run ends this wait at
  // once. Where a line repeats, compare lineCount() before and after instead.
  bool awaitLine(const std::string& text) {
    return waitUntil([&] { return lineCount(text) > 0; });
  }
};

// Runs one script host between a recording target and a recording console. The target and console
// are members declared before the host, so they outlive it and the host can call them up to its
// end.
class EventStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    // The console is attached before any host exists, so it also receives the adding of the host's
    // node, which some tests look up for its id.
    onManagement([this] { Management::instance()->addMonitor(&console_); });
  }
  void TearDown() override {
    // The host goes first, while the management that holds its node still runs. The console is
    // then detached before the management is destroyed.
    host_.reset();
    onManagement([this] { Management::instance()->removeMonitor(&console_); });
    Management::destroy();
  }

  // The budget is how long a script may run without waiting or calling its event before the
  // watchdog stops it. The default is long, so a test that is not about the watchdog does not meet
  // it.
  void startHost(std::chrono::milliseconds budget = kLongBudget) {
    host_ = std::make_unique<EventState>(budget);
    host_->configureMgmt(Management::instance()->rootNode());
    host_->Initialize(&target_);
  }

  // A negative value puts the start in the future: -5000 gives a mode that begins in five seconds.
  static SystemTime modeStartedAgo(int32_t ms) {
    SystemTime start = SystemTime::now();
    start.subtractMilliseconds(ms);
    return start;
  }

  // Runs the script in a mode that began `sinceModeStart` ms ago, and waits for the run's end.
  void runScript(const std::string& script, int32_t sinceModeStart = 0) {
    SCOPED_TRACE(script);
    // Lines pile up over the test, so the end of this run is seen as a rise above the count taken
    // before it starts.
    const int ended = runsEnded();
    modeStart_ = modeStartedAgo(sinceModeStart);
    // The mode and its start are set before the script is queued, since the script's clock counts
    // from that start.
    host_->setMode(kFirstMode, modeStart_);
    host_->updateScript(script.c_str());
    host_->processScript();
    // A script that does not compile writes neither end line and would make this wait fail, so the
    // compile test drives the host by hand. A failed assertion leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(waitUntil([&] { return runsEnded() > ended; }));
  }
  int runsEnded() { return console_.lineCount(kCompleted) + console_.lineCount(kNotCompleted); }
  // Waits until everything queued on the host before has run, and its lines have been shown.
  void settleHost() {
    // The host comes first: its tasks are what produce the lines, so waiting for the management
    // before them could miss the last ones.
    runOnReactor(*host_, [] {});
    onManagement();
  }

  TempTraceDir traceDir_;
  RecordingTarget target_;
  ScriptConsole console_;
  std::unique_ptr<EventState> host_;
  // The start runScript() last gave the host, kept so that a test can measure a call's time
  // against the same origin.
  SystemTime modeStart_;
};

// The wait leaves a slow sanitizer build time to start the script before it is due.
const char kSendsAfterAWait[] =
    "var s = new EventState();\n"
    "s.BlockUntil(1500);\n"
    "s.SendContent(9, 3);\n"
    "s.AggregatePoll(7);\n"
    "s.AggregateLeaders(2);\n";

struct ClockCase {
  const char* name;
  int32_t sinceModeStart;
  const char* script;
  std::vector<std::string> calls;
};

// Waits add up on a clock that starts with the mode. In the last case, 20000 ms in, the first wait
// brings the clock to 1000, so send 1 is 19000 ms late and skipped. The second brings it to 19700,
// only 300 ms behind, so send 2 goes out. The third brings it to 21300, so the script really waits
// about 1300 ms before send 3.
TEST_F(EventStateTest, TheScriptWaitsOnItsClockAndSkipsWhatIsPast) {
  startHost();
  const ClockCase cases[] = {
      {"at the mode's start",
       0,
       kSendsAfterAWait,
       {"publishContent(9, 3, 0)", "calcLocalResults(13, 7, true, 0)",
        "calcLocalResults(15, 2, true, 0)", kAdvance}},
      {"20 s into the mode", 20000, kSendsAfterAWait, {kAdvance}},
      // Past waits return at once and past sends are skipped; a send less than 1000 ms behind
      // the present is still on schedule, and the last wait is due 1300 ms from now.
      {"replaying from the mode's start",
       20000,
       "var s = new EventState();\n"
       "s.BlockUntil(1000); s.SendContent(9, 1);\n"
       "s.BlockUntil(18700); s.SendContent(9, 2);\n"
       "s.BlockUntil(1600); s.SendContent(9, 3);\n",
       {"publishContent(9, 2, 0)", "publishContent(9, 3, 0)", kAdvance}},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is shared by all the cases, and each one compares the full list of calls.
    target_.clear();
    runScript(c.script, c.sinceModeStart);
    EXPECT_EQ(target_.texts(), c.calls);
    EXPECT_EQ(console_.levelOf(kCompleted), "info");
  }
  // Only the waits that were not past are logged.
  EXPECT_EQ(console_.lineCount("BlockUntil(1500);"), 1);
  // This wait occurs once, in the replay case, where it is already 19000 ms past.
  EXPECT_EQ(console_.lineCount("BlockUntil(1000);"), 0);
  EXPECT_EQ(console_.lineCount("BlockUntil(1600);"), 1);
}

TEST_F(EventStateTest, ASendAfterAWaitComesNoEarlierThanTheClockSays) {
  startHost();
  runScript("var s = new EventState(); s.BlockUntil(300); s.SendContent(9, 3);");
  std::vector<RecordingTarget::Call> calls = target_.calls();
  // The send, then the advance that closes the run.
  ASSERT_EQ(calls.size(), 2u);
  // The wait is cut to whole milliseconds.
  EXPECT_GE(calls[0].at.millisecondsSince(modeStart_), 299);
}

TEST_F(EventStateTest, AModeChangeWakesAWaitingScriptWithZero) {
  startHost();
  host_->setMode(kFirstMode, SystemTime::now());
  // The wait's result is folded into the id that is sent: 7 appears only if the wait returned zero
  // and GetMode() already gives the new mode. Any other result would send -1.
  host_->updateScript(
      "var s = new EventState();\n"
      "var woke = s.BlockUntil(60000);\n"
      "s.SendContent(9, woke == 0 ? s.GetMode() : -1);\n");
  host_->processScript();
  // The logged wait shows that the script has reached BlockUntil, so the mode change comes after
  // the run has begun and not before it.
  ASSERT_TRUE(console_.awaitLine("BlockUntil(60000);"));
  // The new mode's start is the clock's, so what follows the wake is on schedule.
  host_->setModeAndWake(7, SystemTime::now());
  ASSERT_TRUE(console_.awaitLine(kCompleted));
  EXPECT_EQ(target_.texts(), (std::vector<std::string>{"publishContent(9, 7, 0)", kAdvance}));
  EXPECT_EQ(console_.lineCount("GetMode() returned 7"), 1);
}

struct StopCase {
  const char* name;
  const char* script;
  bool waits;  // else it loops, once it has reset the points
};

// The script that waits has a send after its wait, and the last one has a send in a finally block
// inside an endless loop. Either send would be recorded if the stop let the script go on, or if
// the script could catch it. Keep a single waiting case: startScript() recognises it by a log
// line, which a second one would find already there.
const StopCase kStopCases[] = {
    {"waiting", "var s = new EventState(); s.BlockUntil(60000); s.SendContent(9, 3);", true},
    {"looping", "var s = new EventState(); s.ResetPoints(); for (;;) {}", false},
    {"looping where it would catch",
     "var s = new EventState(); s.ResetPoints();\n"
     "for (;;) { try { for (;;) {} } catch (e) {} finally { s.SendContent(9, 3); } }",
     false},
};

// These scripts do not end by themselves, so they are started here rather than with runScript(),
// which waits for an end.
class EventStateStopTest : public EventStateTest {
 protected:
  // Starts the script and waits until it waits or loops.
  void startScript(const StopCase& c) {
    // Without this, the points reset left by the previous case would make a looping script seem to
    // have started.
    target_.clear();
    host_->setMode(kFirstMode, SystemTime::now());
    host_->updateScript(c.script);
    host_->processScript();
    ASSERT_TRUE(c.waits ? console_.awaitLine("BlockUntil(60000);")
                        : target_.awaitCall("queueResetPoints()"));
  }
  // Nothing but the points reset that showed the loop had begun.
  void expectNothingDone() {
    // Holds for an empty list too, which is what the waiting script leaves.
    for (const std::string& call : target_.texts()) EXPECT_EQ(call, "queueResetPoints()");
  }
};

TEST_F(EventStateStopTest, AnAbortEndsAWaitingOrLoopingScriptAndTheNextRunGoesAhead) {
  startHost();
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    const int notCompleted = console_.lineCount(kNotCompleted);
    startScript(c);
    host_->abortScript();
    ASSERT_TRUE(waitUntil([&] { return console_.lineCount(kNotCompleted) > notCompleted; }));
    // Checked before the next script runs, since that one records calls of its own.
    expectNothingDone();
    // A playtime update: a new script after the abort.
    runScript("var s = new EventState(); s.SendContent(9, 4);");
    EXPECT_TRUE(target_.awaitCall("publishContent(9, 4, 0)"));
    EXPECT_TRUE(target_.awaitCall(kAdvance));
  }
}

TEST_F(EventStateStopTest, StopReturnsWhileAScriptWaitsOrLoops) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    startHost();
    startScript(c);
    // stop() is called on another thread so that a hang shows as a failed wait. Ten seconds is
    // well below the 60 second budget and the script's own wait, so neither of those can be what
    // ended the script. The future's destructor waits for stop(), which keeps the host in place
    // while it runs.
    std::future<int> stopped = std::async(std::launch::async, [this] { return host_->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    // With the host gone, no late call can reach the target after the check below.
    host_.reset();
    expectNothingDone();
  }
}

TEST_F(EventStateTest, AnAbortDropsTheRunsQueuedBeforeIt) {
  startHost();
  host_->setMode(kFirstMode, SystemTime::now());
  host_->updateScript("var s = new EventState(); s.SendContent(9, 3);");
  // Holds the host so that the run is still queued when the abort comes.
  platform::AutoResetEvent release;
  // The task captures the event by reference and both are locals. They outlive it because the run
  // is queued behind the task, and the test waits for that run's end line. The time limit keeps
  // the host from being held for good.
  LambdaTask hold([&] { release.wait(10000); });
  host_->queueTask(&hold);
  host_->processScript();
  host_->abortScript();
  release.set();
  // A dropped run still reports its end, although none of its script has run.
  ASSERT_TRUE(console_.awaitLine(kNotCompleted));
  EXPECT_TRUE(target_.texts().empty());
  runScript("var s = new EventState(); s.SendContent(9, 3);");
  EXPECT_EQ(target_.texts(), (std::vector<std::string>{"publishContent(9, 3, 0)", kAdvance}));
}

struct RunawayCase {
  const char* script;
  const char* done;  // the last call of a script that completes; null: the watchdog stops it
};

// With a budget of 200 ms, three waits of 150 ms make 450 ms in all, and the single wait of 300 ms
// is over the budget by itself, yet neither is stopped. The 600 ms loops pass three budgets and
// survive because each turn calls the event, even when it is only BlockUntil(0).
TEST_F(EventStateTest, ARunawayScriptIsStoppedButWaitingOrCallingTheEventIsNotRunningAway) {
  startHost(200ms);
  const char kReport[] = "The event script ran for 200 ms without waiting and was stopped.";
  const RunawayCase cases[] = {
      {"for (;;) {}", nullptr},
      // Waits far longer than the budget in all, then a runaway after them.
      {"var s = new EventState(); for (var i = 0; i < 3; i++) s.BlockUntil(150);"
       "s.SendContent(9, 3);",
       "publishContent(9, 3, 0)"},
      {"var s = new EventState(); s.BlockUntil(300); for (;;) {}", nullptr},
      // Three budgets of calls into the event, without one wait; then it ends by itself.
      {"var s = new EventState(); var t = Date.now();"
       "while (Date.now() - t < 600) s.GetMode(); s.ResetPoints();",
       "queueResetPoints()"},
      {"var s = new EventState(); var t = Date.now();"
       "while (Date.now() - t < 600) s.BlockUntil(0); s.ResetPoints();",
       "queueResetPoints()"},
      // A loop that no longer calls into the event is a runaway again.
      {"var s = new EventState(); s.GetMode(); for (;;) {}", nullptr},
      {"var s = new EventState(); var t = Date.now();"
       "while (Date.now() - t < 600) s.GetMode(); for (;;) {}",
       nullptr},
  };
  int reports = 0;
  // The report's count must rise by one for each script that is stopped and stay level for the
  // others, as the console keeps the lines of all the cases.
  for (const RunawayCase& c : cases) {
    SCOPED_TRACE(c.script);
    target_.clear();
    runScript(c.script);
    reports += c.done != nullptr ? 0 : 1;
    EXPECT_EQ(console_.lineCount(kReport), reports);
    // The empty string only keeps a null pointer from becoming a std::string; for a stopped script
    // the next line expects no calls at all.
    const std::vector<std::string> done = {c.done != nullptr ? c.done : "", kAdvance};
    EXPECT_EQ(target_.texts(), c.done != nullptr ? done : std::vector<std::string>());
  }
  EXPECT_EQ(console_.levelOf(kReport), "error");
  EXPECT_EQ(console_.levelOf(kNotCompleted), "warn");
}

TEST_F(EventStateTest, AScriptPollingItsModeRunsUntilTheModeChanges) {
  startHost(200ms);
  host_->setMode(kFirstMode, SystemTime::now());
  host_->updateScript("var s = new EventState(); while (s.GetMode() == 4) {} s.ResetPoints();");
  host_->processScript();
  // The lines of its calls are held back after the first hundred in a second: the count line
  // of the next second shows the script polled for far longer than its budget.
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& text : console_.lineTexts()) {
      if (text.find("more lines like the next one were not written") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // The reset stands after the loop, so an empty list shows that the script is still polling.
  EXPECT_TRUE(target_.texts().empty());
  // Mode 5 makes the loop's condition false, and the script then ends by itself, without a report
  // from the watchdog.
  host_->setModeAndWake(5, SystemTime::now());
  ASSERT_TRUE(console_.awaitLine(kCompleted));
  EXPECT_EQ(target_.texts(), (std::vector<std::string>{"queueResetPoints()", kAdvance}));
  EXPECT_EQ(console_.lineCount("The event script ran for 200 ms without waiting and was stopped."),
            0);
}

struct ArgumentCase {
  const char* call;  // on line 2, after the EventState is made
  const char* report;
};

TEST_F(EventStateTest, WrongArgumentsEndTheRunWithoutAnAdvance) {
  startHost();
  const ArgumentCase cases[] = {
      {"s.SendContent(9);", "SendContent takes 2 or more arguments, not 1"},
      {"s.AssignPulledContent('quiz', 9);", "AssignPulledContent takes exactly 3 arguments, not 2"},
      {"s.UpdateState(1, 2, 3);", "UpdateState takes 4 to 6 arguments, not 3"},
      {"s.UpdateState(1, 2, 3, 4, 5, 6, 7);", "UpdateState takes 4 to 6 arguments, not 7"},
      {"s.AggregatePoll();", "AggregatePoll takes 1 to 3 arguments, not 0"},
      {"s.AggregateLeaders(2, 1, 0, 0);", "AggregateLeaders takes 1 to 3 arguments, not 4"},
      {"s.SendContent('9', 3);", "SendContent: argument 1 must be a number, not a string"},
      {"s.BlockUntil();", "BlockUntil: argument 1 must be a number, not undefined"},
      {"s.UpdateState(1, 2, 3, 4, null);", "UpdateState: argument 5 must be a number, not null"},
      {"s.AssignPulledContent('quiz', 9, {});",
       "AssignPulledContent: argument 3 must be a number, not an object"},
      // The script cannot catch the failure and go on.
      {"try { s.SendContent(9); } catch (e) {} s.SendContent(9, 3);",
       "SendContent takes 2 or more arguments, not 1"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.call);
    const int notCompleted = console_.lineCount(kNotCompleted);
    runScript(std::string("var s = new EventState();\n") + c.call);
    EXPECT_EQ(console_.lineCount(kNotCompleted), notCompleted + 1);
    bool reported = false;
    for (const LogLine& line : console_.lines()) {
      // Only the start is compared, because the position within the line follows it.
      if (line.text.starts_with(std::string("Event Script Error: ") + c.report + ".  Line 2, ")) {
        reported = true;
        EXPECT_EQ(line.level, "warn");
      }
    }
    EXPECT_TRUE(reported);
  }
  // One check covers all the cases, the advance included. The last case has a valid send after its
  // catch, which would show here if the failure could be caught.
  EXPECT_TRUE(target_.texts().empty());
}

TEST_F(EventStateTest, NumbersTakeTheEnginesIntegerConversion) {
  startHost();
  runScript(
      "var s = new EventState();\n"
      "s.SendContent(9.7, -3.2, 4294967297);\n"
      "s.AggregatePoll(6, 0.5);\n");
  // Fractions are cut toward zero: 9.7 gives 9 and -3.2 gives -3. Values wrap at 32 bits:
  // 4294967297 is 2^32 + 1 and gives 1. The 0.5 becomes 0 before it is read as a flag, so the poll
  // is not distributed.
  EXPECT_EQ(target_.texts(),
            (std::vector<std::string>{"publishContent(9, -3, 1)",
                                      "calcLocalResults(13, 6, false, 0)", kAdvance}));
}

struct ScheduleCase {
  int32_t sinceModeStart;
  const char* call;
  const char* recorded;
  const char* logged;
};

// Unlike a late send, which is skipped, a late state update still reaches the event, but with
// distribute false. The scripts do not wait, so their clock stands at the mode's start: on time at
// 0 ms, far behind at 20000 ms. Ids left out arrive as -1.
TEST_F(EventStateTest, UpdateStateDistributesOnlyOnSchedule) {
  startHost();
  const ScheduleCase cases[] = {
      {0, "s.UpdateState(1, 2, 3, 4);", "updateState(1, 2, 3, 4, true, -1, -1)",
       "UpdateState(1, 2, 3, 4, -1, -1); distribute=true"},
      {20000, "s.UpdateState(1, 2, 3, 4);", "updateState(1, 2, 3, 4, false, -1, -1)",
       "UpdateState(1, 2, 3, 4, -1, -1); distribute=false"},
      {20000, "s.UpdateState(5, 6, 7, 8, 345, 12);", "updateState(5, 6, 7, 8, false, 345, 12)",
       "UpdateState(5, 6, 7, 8, 345, 12); distribute=false"},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.call);
    target_.clear();
    runScript(std::string("var s = new EventState(); ") + c.call, c.sinceModeStart);
    EXPECT_EQ(target_.texts(), (std::vector<std::string>{c.recorded, kAdvance}));
    EXPECT_EQ(console_.lineCount(c.logged), 1);
  }
}

TEST_F(EventStateTest, AClockAheadOfThePresentIsTracedUnderALimit) {
  startHost();
  // A mode that begins in 5 s: every send is off schedule and finds the clock ahead.
  constexpr int kSends = 1000;
  runScript("var s = new EventState(); for (var i = 0; i < 1000; i++) s.SendContent(9, i);", -5000);
  // Being ahead of the present is off schedule just as being late is, so none of the sends is
  // published.
  EXPECT_EQ(target_.texts(), std::vector<std::string>{kAdvance});
  int traced = 0;
  for (const std::string& line : traceDir_.traceLines()) {
    traced += traceText(line).starts_with("reftime > currenttime.  diff=");
  }
  EXPECT_GT(traced, 0);
  // Fewer than 100 of the 1000 sends may leave a trace line. The constant must match the loop
  // count written in the script.
  EXPECT_LT(traced, kSends / 10);
}

TEST_F(EventStateTest, AScriptThatDoesNotCompileLeavesNothingToRun) {
  startHost();
  host_->setMode(kFirstMode, SystemTime::now());
  host_->updateScript("var s = new EventState();\nvar = ;");
  host_->processScript();
  // No end line will come, so the test waits for the host's queue to empty instead.
  settleHost();
  EXPECT_EQ(console_.levelOf("The event script failed to compile."), "error");
  std::vector<LogLine> lines = console_.lines();
  // The loading line, the engine's error with its position, and the failure line. processScript()
  // adds nothing, as there is no script to run.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Loading a new event script for execution.");
  EXPECT_TRUE(lines[1].text.starts_with("Event Script Error: ")) << lines[1].text;
  EXPECT_NE(lines[1].text.find(".  Line 2, column "), std::string::npos) << lines[1].text;
  EXPECT_EQ(runsEnded(), 0);
  EXPECT_TRUE(target_.texts().empty());
  // A new script replaces the failed one.
  runScript("var s = new EventState(); s.SendContent(9, 3);");
  EXPECT_EQ(target_.texts(), (std::vector<std::string>{"publishContent(9, 3, 0)", kAdvance}));
}

TEST_F(EventStateTest, EveryMethodActsAndLogsOnTheScriptsNode) {
  startHost();
  ::testing::internal::CaptureStdout();
  // The name with "%s" and "%n" must come through unchanged in both the call and the log line,
  // which it would not if it were used as a format. In the last line GetMode() is an argument, so
  // it runs and logs before the send that uses it.
  runScript(
      "var s = new EventState();\n"
      "print('print', 'writes', 1, 'line');\n"
      "s.UpdateState(1, 2, 3, 4, 345, 12);\n"
      "s.SendContent(9, 3, 250);\n"
      "s.AggregatePoll(6);\n"
      "s.AggregateLeaders(2, 0, 100);\n"
      "s.AssignPulledContent('50%s off %n', 9, 5);\n"
      "s.ResetPoints();\n"
      "s.TearLogs();\n"
      "s.SendContent(9, s.GetMode());\n");
  // The script's print may still sit in the stdio buffer and would then be missing from the
  // captured text.
  std::fflush(stdout);
  // Only the script's own print reaches the terminal; the state update's notes go to the trace.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "print writes 1 line\n");
  std::vector<std::string> notes;
  for (const std::string& line : traceDir_.traceLines()) {
    if (traceText(line).ends_with("JSEventStateInterface::UpdateState()")) {
      notes.push_back(traceText(line));
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"In static JSEventStateInterface::UpdateState()",
                                             "Leaving static JSEventStateInterface::UpdateState()"}));
  EXPECT_EQ(target_.texts(),
            (std::vector<std::string>{
                "updateState(1, 2, 3, 4, true, 345, 12)", "publishContent(9, 3, 250)",
                "calcLocalResults(13, 6, true, 0)", "calcLocalResults(15, 2, false, 100)",
                "assignPulledContent(50%s off %n, 9, 5)", "queueResetPoints()", "queueTearLogs()",
                "publishContent(9, 4, 0)", kAdvance}));
  EXPECT_EQ(console_.lineTexts(),
            (std::vector<std::string>{
                "Loading a new event script for execution.",
                "UpdateState(1, 2, 3, 4, 345, 12); distribute=true", "SendContent(9, 3, 250);",
                "AggregatePoll(6, 1, 0);", "AggregateLeaders(2, 0, 100);",
                "AssignPulledContent(50%s off %n, 9, 5);", "ResetPoints();", "GetMode() returned 4",
                "SendContent(9, 4, 0);", kCompleted}));
  // All of them at level 2, on the host's own node.
  std::smatch node;
  std::string texts;
  for (const std::string& text : console_.texts()) texts += text;
  ASSERT_TRUE(std::regex_search(
      texts, node,
      std::regex("node-id=\"(\\d+)\" name=\"Event Script\" moniker=\"event_script\"")));
  // The id comes from the text that added the host's node, so this ties each line to that node and
  // not merely to some node.
  for (const LogLine& line : console_.lines()) {
    EXPECT_EQ(line.level, "info") << line.text;
    EXPECT_EQ(line.nodeId, std::stoi(node[1])) << line.text;
  }
}

TEST_F(EventStateTest, TheNodeIsReplacedAndRemoved) {
  startHost();
  MgmtNode* root = Management::instance()->rootNode();
  // startHost() has already given the host a node, so this call replaces it and the next, with
  // null, removes the replacement. That makes two nodes added and each of them removed once.
  host_->configureMgmt(root);
  host_->configureMgmt(nullptr);
  onManagement();
  const std::regex added("node-id=\"(\\d+)\" name=\"Event Script\" moniker=\"event_script\"");
  std::vector<std::string> removed;
  int adds = 0;
  for (const std::string& text : console_.texts()) {
    std::smatch match;
    if (std::regex_search(text, match, added)) {
      ++adds;
      // Must equal the console's text in full, tabs and newlines included, because whole texts are
      // counted below.
      removed.push_back("<remove>\n\t<node node-id=\"" + std::string(match[1]) + "\"/>\n</remove>");
    }
  }
  EXPECT_EQ(adds, 2);
  const std::vector<std::string> texts = console_.texts();
  for (const std::string& removal : removed) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), removal), 1) << removal;
  }
  // Without a node the script still runs, and logs nothing.
  host_->setMode(kFirstMode, SystemTime::now());
  host_->updateScript("var s = new EventState(); s.ResetPoints();");
  host_->processScript();
  // Without a node there is no end line to wait for, so the advance marks the end of the run.
  ASSERT_TRUE(target_.awaitCall(kAdvance));
  settleHost();
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(EventStateTest, ModeAndAbortBeforeInitializeDoNothing) {
  EventState host;
  host.setMode(kFirstMode, SystemTime::now());
  host.setModeAndWake(kFirstMode, SystemTime::now());
  host.abortScript();
  // stop() reports success even for a host that was never started.
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
