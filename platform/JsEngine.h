// The SpiderMonkey engine set-up every script host shares: start-up, a context per thread, limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// The engine's own types, named here so that hosts with native functions can reach them without
// every user of this header compiling against the engine's headers.
struct JSContext;

namespace platform {

class ActiveScript;
class CompiledScript;

// Starts the engine once per process, with its watchdog thread. Call before any thread that runs
// scripts exists (from main, or a test environment); later calls do nothing. False when the engine
// cannot start, or when it has already been shut down (the engine cannot start twice).
bool initializeScriptEngine();

// Stops the watchdog and the engine. Every ScriptContext must be gone; call at exit, after the
// script threads have been joined. Does nothing when the engine was never started.
void shutdownScriptEngine();

// A script error as the engine reports it: the description, the line (from 1) and the column as
// the engine gives it (SpiderMonkey 102 counts from 0 for errors found while compiling, from 1
// for errors raised while running). Both are 0 when the engine knows no place, as for "out of
// memory". Text is Latin-1.
struct ScriptError {
  ScriptError(std::string text = {}, int atLine = 0, int atColumn = 0, std::string inFile = {})
      : description(std::move(text)), line(atLine), column(atColumn), file(std::move(inFile)) {}

  std::string description;
  int line;
  int column;
  // The name the script was compiled under; empty when the engine knows none.
  std::string file;
};
// Called on the script's thread while the failed run returns; may be empty to drop errors.
using ScriptErrorReporter = std::function<void(const ScriptError&)>;

// How one run of script code ended. kTimedOut, kAborted and kLoopLimit are not script errors:
// the engine stopped the script and the reporter is not called.
enum class RunStatus { kCompleted, kScriptError, kTimedOut, kAborted, kLoopLimit };

struct ScriptContextSettings {
  // The engine's garbage-collected heap; past it allocation fails with "out of memory".
  // At least the engine's own default of 32 MiB.
  size_t heapLimitBytes = 64 * 1024 * 1024;
};

// The engine context of the calling thread. At most one per thread; it must be destroyed on the
// thread that made it, after every ActiveScript on it. The native stack quota is the thread's
// stack size less a margin, so deep recursion ends in a script error rather than a crash.
class ScriptContext {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeBudget{5000};
  static constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

  // Throws std::runtime_error when the engine is not started, the thread already has a context,
  // or the engine cannot make one.
  explicit ScriptContext(const ScriptContextSettings& settings = {});
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // The calling thread's context, or null.
  static ScriptContext* current();

  // Safe from any thread: stops the script now running on this context (it ends kAborted). Has no
  // effect when none is running, nor on later runs.
  void abort();

  // Owner's thread only. For hosts that define native functions and classes on a script's global.
  JSContext* jsContext() const;

  // One run of script code on the owner's thread under a time budget, armed from construction to
  // destruction; finish() classifies the engine's result. Runs may nest (a native calling into
  // another script); the outermost run's budget governs, and an abort made while it is armed
  // stops the runs inside it.
  //
  // A run with a loop limit counts the iterations of the loops of scripts compiled with their
  // loops counted (ActiveScript::Loops::kCounted), and ends kLoopLimit past the limit. Function
  // calls, recursion and the loops of other code do not count: the stack quota and the time
  // budget bound those.
  class Run {
   public:
    static constexpr int64_t kNoLoopLimit = -1;

    Run(ScriptContext& context, std::chrono::milliseconds budget, int64_t loopLimit = kNoLoopLimit);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // engineOk is what the engine call returned. A pending exception is taken off the context and
    // given to the reporter as a kScriptError.
    RunStatus finish(bool engineOk, const ScriptErrorReporter& reporter);

   private:
    ScriptContext& context_;
  };

  struct State;  // shared with the watchdog

  // From a native function the script called, on the calling thread's context: the script has
  // called into its host, so the run's budget counts afresh from now. A host marks the calls
  // that show a script at work rather than running away (an event script polling its event's
  // mode). Does nothing when no run is armed on the thread.
  static void noteHostCall();

  // Around the part of a native function that waits (for a clock, an event), on the calling
  // thread's context: the wait does not count against the run's budget, and the budget starts
  // afresh when it ends, so the watchdog stops only a script that runs on without waiting. An
  // abort still reaches the run: the script stops as soon as the native returns. Does nothing
  // when no run is armed on the thread.
  class Wait {
   public:
    Wait();
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    State* state_;
  };

 private:
  friend class ActiveScript;
  friend class CompiledScript;
  // Scripts hold roots on the context; counting them catches a context destroyed before them.
  void attachScript();
  void detachScript();
  // For native functions: whether the run has been aborted or timed out, so that no native acts
  // for a stopped script; and the error with which a native ends the run (the script cannot
  // catch it), reported by the run's finish().
  bool stopRequested() const;
  void terminate(ScriptError error);
  // One iteration of a counted loop: false, with the run stopping as kLoopLimit, past the run's
  // loop limit.
  bool countLoopIteration();

  std::unique_ptr<State> state_;
};

}  // namespace platform
