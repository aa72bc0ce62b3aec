// The host's native functions and classes on a script's global: arguments, failures that end
// the run, stops that reach a native, waits the watchdog does not count, compiled scripts, print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ActiveScript.h"
#include "platform/Events.h"
#include "platform/JsEngine.h"
#include "tests/platform/ScriptEngineEnvironment.h"

using platform::ActiveScript;
using platform::NativeCall;
using platform::RunStatus;
using platform::ScriptContext;
using platform::ScriptError;
using namespace std::chrono_literals;

namespace {

// Longer than one sleep of 150 ms but shorter than three together, so a script that sleeps three
// times completes only if its waits are left out of the budget.
constexpr auto kShortBudget = 200ms;

// Gives each test a new context and script whose natives record in the fixture what reached them.
// The natives capture the fixture, and TearDown destroys the script while the recorded members
// still exist.
class ScriptEngineNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context has to exist before the script is made, and TearDown takes them down in reverse.
    // Both are optionals so that this order is explicit and a test can replace the script midway.
    context_.emplace();
    script_.emplace();
    // The number after the name does not limit the call: declared with 0, this native still takes
    // seven arguments in one test. Limits come from expectArguments inside a native.
    script_->defineFunction("integers", 0, [this](NativeCall& call) {
      for (int i = 0; i < call.argumentCount(); ++i) {
        int32_t value = 0;
        // A false return fails the call, with the report already prepared by integerArgument.
        // Values before the bad one have been recorded by then: integers(1, undefined) leaves 1
        // behind.
        if (!call.integerArgument(i, value)) return false;
        integers_.push_back(value);
      }
      return true;
    });
    script_->defineFunction("texts", 0, [this](NativeCall& call) {
      for (int i = 0; i < call.argumentCount(); ++i) {
        std::string text;
        // False here can also mean that the script's own toString threw; that exception then stays
        // the script's and can be caught.
        if (!call.textArgument(i, text)) return false;
        texts_.push_back(text);
      }
      return true;
    });
    script_->defineFunction("answer", 0, [](NativeCall& call) {
      call.returnNumber(42);
      return true;
    });
    // Counts how often script code got this far. Tests use it to prove that code after a failure
    // or an abort did not run.
    script_->defineFunction("reached", 0, [this](NativeCall&) {
      ++reached_;
      return true;
    });
    // Both bounds are inclusive. Outside them expectArguments returns false and the run ends with
    // a report that names the function and the count.
    script_->defineFunction("twoOrThree", 2,
                            [](NativeCall& call) { return call.expectArguments(2, 3); });
    script_->defineFunction("exactlyOne", 1,
                            [](NativeCall& call) { return call.expectArguments(1, 1); });
    script_->defineFunction("twoOrMore", 2, [](NativeCall& call) {
      return call.expectArguments(2, NativeCall::kAnyCount);
    });
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception's text becomes the report, behind the function's name.
    script_->defineFunction("throwing", 0,
                            [](NativeCall&) -> bool { throw std::runtime_error("out of order"); });
    // Returns true on purpose: what ends the run is the abort, not a failed native.
    script_->defineFunction("abortSelf", 0, [this](NativeCall&) {
      context_->abort();
      return true;
    });
  }
  void TearDown() override {
    script_.reset();
    context_.reset();
  }

  // Runs the text as a whole script and appends its errors to errors_. Nothing is cleared here, so
  // a test that loads several failing scripts has to clear the list itself.
  RunStatus load(const std::string& text,
                 std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget,
                 ActiveScript::Loops loops = ActiveScript::Loops::kUncounted) {
    return script_->load(
        text, [this](const ScriptError& error) { errors_.push_back(error); }, budget, loops);
  }
  // Calls with one integer and a loop limit. The budget of 60 s is far more than the loops need,
  // so it is the limit that stops them, not the clock.
  ActiveScript::CallOutcome callLimited(const char* function, int32_t argument, int64_t limit) {
    return script_->callFunction(
        function, {platform::ScriptValue::integer(argument)},
        [this](const ScriptError& error) { errors_.push_back(error); }, 60s, limit);
  }
  // Calls a script function with an empty string as its argument. The function must return a
  // string; a number or nothing gives another outcome and fails the check, which is why the
  // scripts write '' + n.
  std::string call(const std::string& function) {
    std::string result;
    EXPECT_EQ(script_->callFunction(function, "", result, nullptr),
              ActiveScript::CallOutcome::kString);
    return result;
  }

  std::optional<ScriptContext> context_;
  std::optional<ActiveScript> script_;
  std::vector<ScriptError> errors_;
  std::vector<int32_t> integers_;
  std::vector<std::string> texts_;
  int reached_ = 0;
};

TEST_F(ScriptEngineNatives, ArgumentsAreConvertedAsTheEngineDoes) {
  ASSERT_EQ(load("integers(9.7, -3.2, 4294967297, 2147483648, -0, NaN, Infinity);"
                 "texts('caf\xe9', 12, null, {toString: function() { return 'mine'; }}, "
                 "'\\u20ac', 'a\\u0000b');"),
            RunStatus::kCompleted);
  // Fractions are cut toward zero, and large values wrap modulo 2^32: 4294967297 is 2^32 + 1 and
  // gives 1, while 2147483648 is 2^31 and gives INT32_MIN. NaN and Infinity become 0.
  EXPECT_EQ(integers_, (std::vector<int32_t>{9, -3, 1, INT32_MIN, 0, 0, 0}));
  // Text arrives as Latin-1, one byte per character. The euro sign has no place there and turns
  // into "?", while a NUL is kept, so the last text needs its length of 3 spelled out.
  EXPECT_EQ(texts_, (std::vector<std::string>{"caf\xe9", "12", "null", "mine", "?",
                                              std::string("a\0b", 3)}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ScriptEngineNatives, ANativeReturnsANumberOrNothing) {
  ASSERT_EQ(load("function both(s) { return answer() + '|' + reached(); }"), RunStatus::kCompleted);
  // A native that sets no return value yields undefined, not null or 0.
  EXPECT_EQ(call("both"), "42|undefined");
}

struct FailureCase {
  const char* script;  // "\n" first: the failing call stands on line 2, from column 3
  const char* description;
};

TEST_F(ScriptEngineNatives, AFailedCallEndsTheRunWithItsReportAndPlace) {
  // integers takes nothing but numbers: '9', null and true are refused, although JavaScript itself
  // would convert them. Reports count arguments from 1, while the natives index them from 0.
  const FailureCase cases[] = {
      {"\n  integers('9');", "integers: argument 1 must be a number, not a string"},
      {"\n  integers(1, undefined);", "integers: argument 2 must be a number, not undefined"},
      {"\n  integers(null);", "integers: argument 1 must be a number, not null"},
      {"\n  integers(true);", "integers: argument 1 must be a number, not a boolean"},
      {"\n  integers({});", "integers: argument 1 must be a number, not an object"},
      {"\n  integers(reached);", "integers: argument 1 must be a number, not a function"},
      {"\n  integers(Symbol());", "integers: argument 1 must be a number, not a symbol"},
      {"\n  integers(10n);", "integers: argument 1 must be a number, not a bigint"},
      {"\n  twoOrThree(1);", "twoOrThree takes 2 to 3 arguments, not 1"},
      {"\n  twoOrThree(1, 2, 3, 4);", "twoOrThree takes 2 to 3 arguments, not 4"},
      {"\n  exactlyOne();", "exactlyOne takes exactly 1 arguments, not 0"},
      {"\n  twoOrMore(1);", "twoOrMore takes 2 or more arguments, not 1"},
      {"\n  throwing();", "throwing: out of order"},
      // The script cannot catch the failure, nor run code after it.
      {"\n  try { twoOrMore(1); } catch (e) { reached(); } finally { reached(); }\nreached();",
       "twoOrMore takes 2 or more arguments, not 1"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.script);
    // The reports and the counter pile up over runs, so both start from zero for each case.
    errors_.clear();
    reached_ = 0;
    EXPECT_EQ(load(c.script), RunStatus::kScriptError);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].description, c.description);
    // The column is the engine's place of the call, as for the errors it reports itself.
    EXPECT_EQ(errors_[0].line, 2);
    EXPECT_GE(errors_[0].column, 3);
    // Zero also for the script with try: neither its catch, its finally nor the statement after
    // them ran.
    EXPECT_EQ(reached_, 0);
  }
  // Counts in range pass.
  EXPECT_EQ(load("twoOrThree(1, 2); twoOrThree(1, 2, 3); exactlyOne(1); twoOrMore(1, 2, 3, 4);"),
            RunStatus::kCompleted);
}

// Unlike a native's own failure, an exception thrown by the script's toString during a conversion
// remains an ordinary one. The first script catches it and goes on; the second does not, and the
// run fails with that error.
TEST_F(ScriptEngineNatives, AnExceptionFromTheScriptsOwnConversionStands) {
  const char* const bad = "var bad = {toString: function() { throw new Error('no text'); }};";
  EXPECT_EQ(load(std::string(bad) + "try { texts(bad); } catch (e) { reached(); }"),
            RunStatus::kCompleted);
  EXPECT_EQ(reached_, 1);
  EXPECT_EQ(load(std::string(bad) + "texts(bad);"), RunStatus::kScriptError);
  // One report from two loads: the exception that was caught left none.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].description.find("no text"), std::string::npos) << errors_[0].description;
}

TEST_F(ScriptEngineNatives, AClassMakesObjectsWithItsMethods) {
  // The 2 is the method's length property as the script sees it, which shape reads back; count
  // itself is called with no arguments.
  script_->defineClass("Counter", {{"count", 2, [this](NativeCall&) {
                                      ++reached_;
                                      return true;
                                    }}});
  ASSERT_EQ(load("var a = new Counter(); var b = new Counter(); a.count(); b.count();"
                 "function shape(s) { return [a instanceof Counter, a !== b, "
                 "a.count === b.count, Counter.prototype.count.length, "
                 "Object.keys(a).length].join(); }"
                 "function plainCall(s) { try { Counter(); return 'made'; } "
                 "catch (e) { return String(e.message); } }"),
            RunStatus::kCompleted);
  EXPECT_EQ(reached_, 2);
  // The two objects are distinct but share one count function through the prototype, so neither
  // has keys of its own.
  EXPECT_EQ(call("shape"), "true,true,true,2,0");
  // The missing new raises an exception the script can catch, whereas a failed native ends the
  // run.
  EXPECT_EQ(call("plainCall"), "Counter must be called with new");
}

TEST_F(ScriptEngineNatives, NoNativeActsOnceTheRunIsAborted) {
  // An abort is a status of its own and leaves no error report. Only the call before abortSelf is
  // counted.
  EXPECT_EQ(load("reached(); abortSelf(); reached();"), RunStatus::kAborted);
  EXPECT_EQ(reached_, 1);
  EXPECT_TRUE(errors_.empty());
  // The next run is not affected.
  EXPECT_EQ(load("reached();"), RunStatus::kCompleted);
  EXPECT_EQ(reached_, 2);
}

// A native that waits: the wait is not running time.
class ScriptEngineWaits : public ScriptEngineNatives {
 protected:
  void SetUp() override {
    // The base makes script_, so it must run before anything is defined on it.
    ScriptEngineNatives::SetUp();
    script_->defineFunction("sleep", 1, [](NativeCall& call) {
      int32_t ms = 0;
      if (!call.integerArgument(0, ms)) return false;
      // Time stops counting for as long as this object lives. The argument is read before it, as
      // that is still running time.
      ScriptContext::Wait waiting;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    });
    script_->defineFunction("awaitRelease", 0, [this](NativeCall&) {
      ScriptContext::Wait waiting;
      // Set only once the Wait exists, so the abort from the other thread falls inside the wait.
      waiting_ = true;
      return release_.wait(10000);
    });
  }

  // Written by the thread that runs the script and read by the aborting one, hence atomic.
  std::atomic<bool> waiting_{false};
  platform::AutoResetEvent release_;
};

struct WaitCase {
  const char* script;
  RunStatus status;
};

TEST_F(ScriptEngineWaits, OnlyRunningTimeCountsAgainstTheBudget) {
  // The first script sleeps 3 × 150 = 450 ms against a budget of 200 ms and must still complete.
  // The second sleeps past the whole budget and then loops for ever, which must time out.
  const WaitCase cases[] = {
      {"for (var i = 0; i < 3; i++) sleep(150); reached();", RunStatus::kCompleted},
      // The budget starts afresh after a wait, and still stops a runaway.
      {"sleep(300); for (;;) {}", RunStatus::kTimedOut},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(load(c.script, kShortBudget), c.status);
  }
  // The one call comes from the first case; the runaway never gets that far.
  EXPECT_EQ(reached_, 1);
  // Outside a run a wait changes nothing.
  { ScriptContext::Wait idle; }
  EXPECT_EQ(load("reached();"), RunStatus::kCompleted);
}

TEST_F(ScriptEngineWaits, AnAbortDuringAWaitEndsTheRunWhenTheNativeReturns) {
  std::thread aborter([this] {
    // Bounded: the script reaches the wait at once.
    for (int i = 0; i < 10000 && !waiting_; ++i) std::this_thread::sleep_for(1ms);
    // The abort has to come before the release. The other way round, the native could return to a
    // run not yet aborted, and reached() would be called.
    context_->abort();
    release_.set();
  });
  // load blocks this thread until the other one releases the native. The check must not be an
  // ASSERT: leaving the test before the join would destroy a running thread object and terminate
  // the program.
  EXPECT_EQ(load("awaitRelease(); reached();"), RunStatus::kAborted);
  aborter.join();
  EXPECT_EQ(reached_, 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ScriptEngineNatives, ACompiledScriptRunsEachTimeItIsExecuted) {
  // The global runs outlives an execution: the first finds it undefined and sets 1, the second
  // makes it 2. Compiling alone runs nothing, or the count would be higher.
  const char* const counting =
      "var runs = (typeof runs == 'number' ? runs : 0) + 1;"
      "function count(s) { return '' + runs; }";
  std::unique_ptr<platform::CompiledScript> compiled =
      script_->compile(counting, "counting", nullptr);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(script_->execute(*compiled, nullptr), RunStatus::kCompleted);
  EXPECT_EQ(script_->execute(*compiled, nullptr), RunStatus::kCompleted);
  EXPECT_EQ(call("count"), "2");

  // A syntax error shows at compile time: there is no script to execute, and the callback gets the
  // one report.
  EXPECT_EQ(script_->compile("var a = ;", "broken",
                             [this](const ScriptError& error) { errors_.push_back(error); }),
            nullptr);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].description.find("expected expression"), std::string::npos);
}

TEST_F(ScriptEngineNatives, PrintWritesItsArgumentsAsALine) {
  script_->defineFunction("print", 0, platform::printArguments);
  ::testing::internal::CaptureStdout();
  RunStatus status = load("print('one', 2, null, 'caf\xe9'); print();");
  // Pushes out what stdio still buffers before the capture is read.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one 2 null caf\xe9\n\n");
  // Checked after the capture has ended, so that a failure message is not swallowed by it.
  EXPECT_EQ(status, RunStatus::kCompleted);
}

}  // namespace

namespace {

using platform::ScriptValue;

TEST_F(ScriptEngineNatives, HostValuesReachTheScriptAsObjectsArraysAndNumbers) {
  script_->defineClass("Item", {{"twice", 1, [](NativeCall& call) {
                                   int32_t value = 0;
                                   if (!call.integerArgument(0, value)) return false;
                                   call.returnNumber(2.0 * value);
                                   return true;
                                 }}});
  script_->defineFunction("make", 0, [](NativeCall& call) {
    // An object with an empty class name is a plain one. The closing true makes it read-only: the
    // script's made.n = 9 is silently ignored, and 3 shows up in the result.
    return call.returnValue(ScriptValue::object(
        "", {{"n", ScriptValue::integer(3)}, {"s", ScriptValue::text("caf\xe9")}}, true));
  });
  script_->defineFunction("isText", 1, [](NativeCall& call) {
    call.returnNumber(call.isTextArgument(0) ? 1 : 0);
    return true;
  });
  ASSERT_EQ(load("var seen = '';"
                 "function take(item, list, nothing, none) {"
                 "  var made = make(); made.n = 9;"
                 "  seen = item.twice(item.id) + ',' + item.x + ',' + list.length + ',' +"
                 "    list[1].id + ',' + typeof nothing + ',' + none + ',' + made.n + made.s +"
                 "    ',' + Object.keys(item) + ',' + isText('a') + isText(1);"
                 "  item.id = 5; list[0].id = 8;"
                 "}"
                 "function result() { return seen; }"),
            RunStatus::kCompleted);
  // The class name ties the object to the class defined above, which is how item.twice works. The
  // field names come first in Object.keys, and the method is not among them.
  const ScriptValue item = ScriptValue::object(
      "Item", {{"id", ScriptValue::integer(21)}, {"x", ScriptValue::number(1.5)}}, false);
  const ScriptValue list =
      ScriptValue::array({ScriptValue::object("", {{"id", ScriptValue::integer(1)}}, false),
                          ScriptValue::object("", {{"id", ScriptValue::integer(2)}}, false)});
  // take returns nothing, so kNotString is its success. It also shows that the writes to item and
  // to list[0] raised no error.
  EXPECT_EQ(
      script_->callFunction("take", {item, list, ScriptValue::undefined(), ScriptValue::null()},
                            nullptr, 1s, ScriptContext::Run::kNoLoopLimit),
      ActiveScript::CallOutcome::kNotString);
  // In order: twice(21), x, the list's length, the second id, undefined and null as passed, the
  // read-only object's n and s, the keys of item, and isText giving 1 for 'a' and 0 for the number
  // 1.
  EXPECT_EQ(call("result"), "42,1.5,2,2,undefined,null,3caf\xe9,id,x,10");
  EXPECT_EQ(script_->callFunction("absent", {}, nullptr, 1s, ScriptContext::Run::kNoLoopLimit),
            ActiveScript::CallOutcome::kMissingFunction);
}

TEST_F(ScriptEngineNatives, ALoopLimitStopsARunPastItsBackJumpsAndResetsForTheNext) {
  // Loops are counted only in a script loaded with kCounted; the limit itself is given with each
  // call.
  ASSERT_EQ(load("var n = 0;"
                 "function spin(k) { for (var i = 0; i < k; i++) n++; }"
                 "function forever() { while (true) n++; }"
                 "function count() { return '' + n; }",
                 ScriptContext::kDefaultTimeBudget, ActiveScript::Loops::kCounted),
            RunStatus::kCompleted);
  auto spin = [&](const char* function, int32_t k, int64_t limit) {
    return script_->callFunction(function, {ScriptValue::integer(k)}, nullptr, 60s, limit);
  };
  EXPECT_EQ(spin("forever", 0, 1000), ActiveScript::CallOutcome::kLoopLimit);
  // The stopped run leaves the script usable, and its changes to n stay. Each pass adds one, so n
  // cannot exceed the limit of 1000.
  const int reached = std::stoi(call("count"));
  EXPECT_GE(reached, 900);
  EXPECT_LE(reached, 1000);
  // Each run counts afresh.
  EXPECT_EQ(spin("spin", 800, 1000), ActiveScript::CallOutcome::kNotString);
  // Two runs of 800 make 1600, so the second passes only if the count began again from zero.
  EXPECT_EQ(spin("spin", 800, 1000), ActiveScript::CallOutcome::kNotString);
  EXPECT_EQ(spin("spin", 5000, 1000), ActiveScript::CallOutcome::kLoopLimit);
  // Without a limit the loop runs to its end, and the limit has not stayed behind.
  EXPECT_EQ(spin("spin", 50000, ScriptContext::Run::kNoLoopLimit),
            ActiveScript::CallOutcome::kNotString);
  EXPECT_TRUE(errors_.empty());
}

struct LoopCase {
  const char* function;
  int32_t argument;
  bool stopped;  // by the limit of 1000 iterations
};

// Pins what the counter measures: passes through a loop body, whatever the kind of loop, and
// neither function calls nor recursion.
TEST_F(ScriptEngineNatives, OnlyLoopIterationsCountTowardTheLoopLimit) {
  ASSERT_EQ(load("function helper(i) { return i + 1; }\n"
                 "function calls(k) { for (var i = 0; i < k; i++) helper(i); }\n"
                 "function recurse(k) { return k == 0 ? 0 : recurse(k - 1) + 1; }\n"
                 "function loops(k) { var i = 0; while (i < k) i++; }\n"
                 "function doWhile(k) { var i = 0; do { i++; } while (i < k); }\n"
                 "function nested(k) { for (var i = 0; i < k; i++) for (var j = 0; j < 1; j++); }\n"
                 "function overKeys(k) { var o = {}; for (var i = 0; i < k; i++) o['k' + i] = i;\n"
                 "  var n = 0; for (var key in o) n++; for (var v of Object.keys(o)) n++; }\n"
                 "function labelled(k) { var i = 0; outer: while (true) { if (++i >= k) break"
                 " outer; continue outer; } }\n",
                 ScriptContext::kDefaultTimeBudget, ActiveScript::Loops::kCounted),
            RunStatus::kCompleted);
  // The limit is inclusive: 1000 passes are allowed and the 1001st stops the run. Nested loops add
  // up, so 500 × 2 = 1000 passes and 501 × 2 = 1002 does not; overKeys runs three loops, and 334 ×
  // 3 = 1002 is too many.
  const LoopCase cases[] = {
      // Function entries do not count: 600 iterations that each call a function, and a recursion
      // 999 deep without a loop, are well within the limit.
      {"calls", 600, false},
      {"recurse", 999, false},
      {"loops", 1000, false},
      {"loops", 1001, true},
      {"doWhile", 1000, false},
      {"doWhile", 1001, true},
      // The inner loop's iteration counts with the outer one's.
      {"nested", 500, false},
      {"nested", 501, true},
      // 250 to fill, then 250 keys and 250 values.
      {"overKeys", 250, false},
      {"overKeys", 334, true},
      {"labelled", 1000, false},
      {"labelled", 1002, true},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.argument) + ")");
    // The functions return a number or nothing, so kNotString stands for a run that finished.
    EXPECT_EQ(
        callLimited(c.function, c.argument, 1000),
        c.stopped ? ActiveScript::CallOutcome::kLoopLimit : ActiveScript::CallOutcome::kNotString);
  }
  // Reaching the limit is an outcome of the call and not a script error, so the callback hears
  // nothing of it.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ScriptEngineNatives, ACountedScriptCannotReachItsCounter) {
  // Every global property the script can name is overwritten or deleted where it can be.
  ASSERT_EQ(load("function escape(k) {"
                 "  for (var name of Object.getOwnPropertyNames(globalThis)) {"
                 "    try { globalThis[name] = null; } catch (e) {}"
                 "    try { delete globalThis[name]; } catch (e) {}"
                 "  }"
                 "  while (true) {}"
                 "}",
                 ScriptContext::kDefaultTimeBudget, ActiveScript::Loops::kCounted),
            RunStatus::kCompleted);
  // kLoopLimit, and not a timeout, proves that the count survived: a lost counter would leave the
  // endless loop to the 60 s budget.
  EXPECT_EQ(callLimited("escape", 0, 1000), ActiveScript::CallOutcome::kLoopLimit);
}

TEST_F(ScriptEngineNatives, ErrorsOfACountedScriptAreAtTheirPlacesInItsText) {
  // In each script the error stands inside or after a loop on the same line, where any shift
  // caused by the counting would show in the column. With the argument 3 all of them fail long
  // before 1000 passes.
  const char* const scripts[] = {
      "function f(k) { for (var i = 0; i < 1; i++) { } missing(); }",
      "function f(k) { while (k-- > 0) k.x.y; }",
      "function f(k) {\n  for (;;) { var a = 1; a.b.c; } }",
      "function f(k) { do k--; while (k > 0); for (var i in [1]) i.x.y; }",
  };
  for (const char* text : scripts) {
    SCOPED_TRACE(text);
    std::vector<ScriptError> places;
    // The order matters below: places[0] comes from the uncounted run and serves as the reference
    // for places[1].
    for (ActiveScript::Loops loops :
         {ActiveScript::Loops::kUncounted, ActiveScript::Loops::kCounted}) {
      // A new script keeps the two variants from sharing globals. It lacks the natives that SetUp
      // defined, which these texts do not use.
      script_.emplace();
      errors_.clear();
      ASSERT_EQ(load(text, ScriptContext::kDefaultTimeBudget, loops), RunStatus::kCompleted);
      EXPECT_EQ(callLimited("f", 3, 1000), ActiveScript::CallOutcome::kScriptError);
      ASSERT_EQ(errors_.size(), 1u);
      places.push_back(errors_[0]);
    }
    EXPECT_EQ(places[1].description, places[0].description);
    EXPECT_EQ(places[1].line, places[0].line);
    EXPECT_EQ(places[1].column, places[0].column);
  }
}

}  // namespace
