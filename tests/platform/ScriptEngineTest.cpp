// The script engine layer: loading and calling scripts, errors, time and heap limits, abort,
// per-thread contexts, and what a script's global does not offer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ActiveScript.h"
#include "platform/JsEngine.h"
#include "tests/platform/ScriptEngineEnvironment.h"

using platform::ActiveScript;
using platform::RunStatus;
using platform::ScriptContext;
using platform::ScriptError;
using Outcome = platform::ActiveScript::CallOutcome;
using namespace std::chrono_literals;

namespace {

// Used where only the clock can end the script. Such a test waits for the whole budget, so it is
// kept short.
constexpr auto kShortBudget = 200ms;
// Generous: a stopped script must end long before this, even in the sanitizer build.
constexpr auto kStoppedWithin = 5s;

// Source shared by the fixture and the threaded test. The function grow keeps every object
// reachable, so garbage collection cannot save it from the heap limit, and typeOf looks names up
// on globalThis, where a missing one gives "undefined" instead of an exception.
const char* const kScript = R"(
function upper(s) { return s.toUpperCase() + "|" + s.charCodeAt(3); }
function echo(s) { return s; }
function number(s) { return 42; }
function empty(s) { return ""; }
function wide(s) { return s + "\u20ac"; }
var notAFunction = 1;
function spin(s) { while (true) {} }
function recurse(n) { return recurse(n + 1) + 1; }
function branch(n) { try { branch(n + 1); } catch (e) { branch(n + 1); } }
function grow(s) { var a = []; for (;;) a.push({n: a.length, s: "x" + a.length}); }
function typeOf(name) { return typeof globalThis[name]; }
)";

// Collects what the reporter is given.
struct Reports {
  std::vector<ScriptError> errors;
  // The returned function holds a pointer to this object, so the Reports must stay in place for as
  // long as the reporter may be called.
  platform::ScriptErrorReporter reporter() {
    return [this](const ScriptError& error) { errors.push_back(error); };
  }
};

// Loads kScript into a new context for each test. Tests then go through call, which leaves the
// returned text in result_ and any error in reports_.
class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ActiveScript can be constructed only on a thread that already has a context.
    context_.emplace();
    script_.emplace();
    ASSERT_EQ(script_->load(kScript, reports_.reporter()), RunStatus::kCompleted);
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, the script while its context still exists.
    script_.reset();
    context_.reset();
  }

  Outcome call(const std::string& function, const std::string& argument,
               std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget) {
    // Emptied first, so that a call which yields no string leaves "" and not the text of the call
    // before.
    result_.clear();
    return script_->callFunction(function, argument, result_, reports_.reporter(), budget);
  }

  std::optional<ScriptContext> context_;
  std::optional<ActiveScript> script_;
  Reports reports_;
  std::string result_;
};

// The argument and result are std::string, not char pointers, so that a case can carry a zero byte
// in the middle.
struct CallCase {
  const char* function;
  std::string argument;
  Outcome outcome;
  std::string result;
};

TEST_F(ScriptEngineTest, CallOutcomes) {
  const CallCase cases[] = {
      // Bytes of 0x80 and above are Latin-1 characters to the script and come back as bytes.
      {"upper", "caf\xe9", Outcome::kString, "CAF\xc9|233"},
      {"echo", std::string("a\0\x80\xff", 4), Outcome::kString, std::string("a\0\x80\xff", 4)},
      // A character Latin-1 cannot hold comes back as '?'.
      {"wide", "x", Outcome::kString, "x?"},
      {"empty", "x", Outcome::kString, ""},
      {"number", "x", Outcome::kNotString, ""},
      {"absent", "x", Outcome::kMissingFunction, ""},
      {"notAFunction", "x", Outcome::kMissingFunction, ""},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.function);
    // For upper, the fourth character is the byte 0xe9, whose code is 233, and its capital is
    // 0xc9.
    EXPECT_EQ(call(c.function, c.argument), c.outcome);
    EXPECT_EQ(result_, c.result);
  }
  // A missing function or a result that is no string is told by the outcome alone and is not
  // reported as an error.
  EXPECT_TRUE(reports_.errors.empty());
}

struct ErrorCase {
  const char* name;
  const char* script;       // loaded into a fresh global; then "f" is called when it loaded
  const char* description;  // a part of it
  int line;
  int column;
};

TEST_F(ScriptEngineTest, ErrorsAreReportedWithTheirPlace) {
  const ErrorCase cases[] = {
      {"syntax error", "var a = 1;\nvar b = ;\n", "expected expression", 2, 8},
      // The description keeps its Latin-1 characters.
      {"thrown error", "\nfunction f(s) {\n  throw new Error('caf\xe9 boom');\n}\n", "caf\xe9 boom",
       3, 9},
      {"thrown string", "function f(s) {\n  throw 'plain ' + s;\n}\n", "plain x", 2, 3},
      {"type error", "function f(s) {\n  return undefined.x;\n}\n", "undefined", 2, 3},
      {"error in top-level code", "var a = 1;\nnull.f();\n", "null", 2, 1},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    ActiveScript script;
    // Syntax errors and errors in top-level code already fail here, and f is not called. The other
    // scripts load cleanly and fail in the call, whose argument "x" gives the "plain x" of the
    // thrown string. Either way one error is expected.
    if (script.load(c.script, reports.reporter()) == RunStatus::kCompleted) {
      std::string result;
      EXPECT_EQ(script.callFunction("f", "x", result, reports.reporter()), Outcome::kScriptError);
    }
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_NE(reports.errors[0].description.find(c.description), std::string::npos)
        << reports.errors[0].description;
    EXPECT_EQ(reports.errors[0].line, c.line);
    // The place depends on the kind of error: a thrown Error is placed where it is created, at
    // column 9 after two spaces and "throw ", while a thrown string is placed at the throw
    // statement, column 3.
    EXPECT_EQ(reports.errors[0].column, c.column);
  }
}

// A null description means that no error may be reported, as for a script stopped by the clock.
// Running out of stack or heap is an error with a text.
struct RunawayCase {
  const char* function;
  std::chrono::milliseconds budget;
  Outcome outcome;
  const char* description;  // of the error, when one is reported
};

TEST_F(ScriptEngineTest, RunawayScriptsStopAndTheContextStaysUsable) {
  // A long budget means the stack or heap limit, not the clock, has to end the script.
  const RunawayCase cases[] = {
      {"spin", kShortBudget, Outcome::kTimedOut, nullptr},
      // Every frame that runs out of stack starts two more: only the clock ends it.
      {"branch", kShortBudget, Outcome::kTimedOut, nullptr},
      {"recurse", 60s, Outcome::kScriptError, "too much recursion"},
      {"grow", 60s, Outcome::kScriptError, "out of memory"},
  };
  for (const RunawayCase& c : cases) {
    SCOPED_TRACE(c.function);
    reports_.errors.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(c.function, "0", c.budget), c.outcome);
    // The clock's stop is prompt. A limit's stop is shown by the outcome alone: the long budget
    // would have ended the call as timed out, and how long a full heap takes to reach is the
    // machine's business.
    if (c.budget == kShortBudget) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, kStoppedWithin);
    }
    if (c.description == nullptr) {
      EXPECT_TRUE(reports_.errors.empty());
    } else {
      ASSERT_EQ(reports_.errors.size(), 1u);
      EXPECT_NE(reports_.errors[0].description.find(c.description), std::string::npos)
          << reports_.errors[0].description;
    }
    EXPECT_EQ(call("echo", "after"), Outcome::kString);
    EXPECT_EQ(result_, "after");
  }
}

TEST_F(ScriptEngineTest, RunawayTopLevelCodeStops) {
  ActiveScript script;
  auto start = std::chrono::steady_clock::now();
  // The budget covers loading as well as calls, since load runs the top-level code.
  EXPECT_EQ(script.load("for (;;) {}", reports_.reporter(), kShortBudget), RunStatus::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStoppedWithin);
  EXPECT_TRUE(reports_.errors.empty());
}

TEST_F(ScriptEngineTest, AbortFromAnotherThreadStopsTheRunningScript) {
  std::atomic<bool> returned{false};
  // The script cannot say when it has started, so the abort is repeated until the call returns.
  std::thread aborter([&] {
    // An abort that arrives before the script runs has no effect, so a single one could be lost
    // and leave the call spinning.
    while (!returned) {
      context_->abort();
      std::this_thread::sleep_for(10ms);
    }
  });
  // With 60 s to spend, a script that ignored the aborts would end as kTimedOut and fail the check
  // below.
  Outcome outcome = call("spin", "", 60s);
  // Has to be set before the join, or the aborter would loop forever and the join would never
  // return.
  returned = true;
  aborter.join();
  EXPECT_EQ(outcome, Outcome::kAborted);
  EXPECT_TRUE(reports_.errors.empty());
  // The aborter has been joined by now, so no late abort can stop this call.
  EXPECT_EQ(call("echo", "after"), Outcome::kString);
}

TEST_F(ScriptEngineTest, AbortWhileIdleDoesNotStopTheNextRun) {
  // An abort with nothing running must not be remembered, or the next call would end as kAborted.
  context_->abort();
  EXPECT_EQ(call("echo", "x"), Outcome::kString);
}

TEST_F(ScriptEngineTest, OnlyTheStandardClassesAreOffered) {
  const char* const absent[] = {
      "ActiveXObject",  "GetObject", "Enumerator",    "VBArray",    "WScript", "ScriptEngine",
      "load",           "read",      "readline",      "os",         "print",   "quit",
      "system",         "snarf",     "evaluate",      "putstr",     "File",    "require",
      "XMLHttpRequest", "fetch",     "importScripts", "Components", "ctypes"};
  for (const char* name : absent) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("typeOf", name), Outcome::kString);
    EXPECT_EQ(result_, "undefined");
  }
  // Guards the loop above: if typeOf answered "undefined" to everything, the absent names would
  // pass, but these would fail.
  const char* const present[] = {"JSON", "Math", "Date", "RegExp", "parseInt"};
  for (const char* name : present) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("typeOf", name), Outcome::kString);
    EXPECT_NE(result_, "undefined");
  }
}

TEST_F(ScriptEngineTest, ScriptsOnOneThreadHaveGlobalsOfTheirOwn) {
  // Both live in the fixture's context beside its own script, so three globals exist on this
  // thread.
  ActiveScript first;
  ActiveScript second;
  ASSERT_EQ(first.load("var name = 'first'; function get(s) { return name; }", nullptr),
            RunStatus::kCompleted);
  ASSERT_EQ(second.load("var name = 'second'; function get(s) { return name; }", nullptr),
            RunStatus::kCompleted);
  std::string result;
  EXPECT_EQ(first.callFunction("get", "", result, nullptr), Outcome::kString);
  EXPECT_EQ(result, "first");
  EXPECT_EQ(second.callFunction("get", "", result, nullptr), Outcome::kString);
  EXPECT_EQ(result, "second");
  // The fixture's script never defines get, so finding it here would mean that the globals are
  // shared.
  EXPECT_EQ(call("get", ""), Outcome::kMissingFunction);
}

TEST_F(ScriptEngineTest, OneContextPerThread) {
  EXPECT_EQ(ScriptContext::current(), &*context_);
  // The fixture's context already belongs to this thread, and a second one is refused with an
  // exception.
  EXPECT_THROW(ScriptContext second, std::runtime_error);
  // A new thread starts without a context even while the fixture's exists on another thread, so
  // current() is null there and no script can be made.
  std::thread([] {
    EXPECT_EQ(ScriptContext::current(), nullptr);
    EXPECT_THROW(ActiveScript script, std::runtime_error);
  }).join();
}

TEST(ScriptEngineThreads, ContextsOnSeveralThreadsRunTogether) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  // Sized before the threads start, so each thread writes only to its own element and no lock is
  // needed.
  std::vector<std::string> results(kThreads);
  std::vector<Outcome> stopped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The
    // vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      ScriptContext context;
      ActiveScript script;
      // A failed ASSERT returns from this lambda only, so the other threads carry on.
      ASSERT_EQ(script.load(kScript, nullptr), RunStatus::kCompleted);
      // The one watchdog keeps a deadline per context: every thread spins out on its own.
      stopped[t] = script.callFunction("spin", "", results[t], nullptr, kShortBudget);
      std::string argument = "t" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(script.callFunction("echo", argument, results[t], nullptr), Outcome::kString);
        // Each call echoes the text of the last one plus a dot: "t0", then "t0.", and so on. A
        // result from another thread would break the chain.
        argument = results[t] + ".";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(stopped[t], Outcome::kTimedOut);
    // The dot added after the last call is never echoed, so 50 calls leave 49 dots.
    EXPECT_EQ(results[t], "t" + std::to_string(t) + std::string(kCalls - 1, '.'));
  }
}

}  // namespace
