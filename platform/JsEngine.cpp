// SpiderMonkey start-up and shutdown, per-thread contexts, and the watchdog that stops scripts.
#include "platform/JsEngine.h"

#include <js/Initialization.h>
#include <jsapi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Assumed when the thread's stack cannot be asked for: the pthread default of this server.
constexpr size_t kAssumedStackBytes = 8 * 1024 * 1024;
// Stack kept back from the engine's quota: its checks are not at every frame, and the natives it
// calls (ours included, larger under the sanitizers) and signal handlers need room below them.
constexpr size_t kStackMarginBytes = 1024 * 1024;

enum class StopReason : int { kNone, kTimedOut, kAborted, kLoopLimit };

}  // namespace

struct ScriptContext::State {
  ScriptContext* context = nullptr;
  JSContext* cx = nullptr;
  std::thread::id owner;
  // Owner's thread only.
  int runDepth = 0;
  int waitDepth = 0;
  int liveScripts = 0;
  std::optional<ScriptError> termination;
  // The outermost run's loop limit (kNoLoopLimit: none) and the loop iterations counted
  // against it.
  int64_t loopLimit = Run::kNoLoopLimit;
  int64_t loopCount = 0;
  // Guarded by the watchdog's mutex.
  bool running = false;
  std::chrono::milliseconds budget{0};
  Clock::time_point deadline;
  // Set under the watchdog's mutex, read by the interrupt callback on the owner's thread.
  std::atomic<StopReason> stop{StopReason::kNone};
  // When the script last called into its host (noteHostCall), as the clock's count; written on
  // the owner's thread, read by the watchdog when the deadline comes.
  std::atomic<Clock::rep> lastHostCall{0};
};

namespace {

// One thread for the process: it wakes at the earliest deadline of the armed runs and asks the
// engine to interrupt the late ones. Stop requests are made under the mutex that disarming takes,
// so a context is never interrupted after its run has ended and it may have been destroyed.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  void arm(ScriptContext::State& state, std::chrono::milliseconds budget) {
    std::lock_guard<std::mutex> guard(mutex_);
    state.stop = StopReason::kNone;
    state.lastHostCall = 0;
    state.running = true;
    state.budget = std::max(budget, std::chrono::milliseconds(0));
    startClock(state);
  }

  // The run stays armed for aborts; only its clock stops.
  void pause(ScriptContext::State& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(armed_, &state);
  }

  void resume(ScriptContext::State& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A run stopped before its wait began needs no clock.
    if (state.running && state.stop.load() == StopReason::kNone) startClock(state);
  }

  void disarm(ScriptContext::State& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    state.running = false;
    // A request already made stays pending in the engine; the callback then finds no reason to
    // stop and lets the next run go on.
    state.stop = StopReason::kNone;
    std::erase(armed_, &state);
  }

  void abort(ScriptContext::State& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state.running) requestStop(state, StopReason::kAborted);
  }

 private:
  void startClock(ScriptContext::State& state) {
    if (state.budget == ScriptContext::kNoTimeLimit) return;
    state.deadline = Clock::now() + state.budget;
    armed_.push_back(&state);
    changed_.notify_one();
  }

  static void requestStop(ScriptContext::State& state, StopReason reason) {
    StopReason none = StopReason::kNone;
    state.stop.compare_exchange_strong(none, reason);
    JS_RequestInterruptCallback(state.cx);
  }

  void watch() {
    std::unique_lock<std::mutex> guard(mutex_);
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto it = armed_.begin(); it != armed_.end();) {
        // A call into the host since the clock started moves the deadline on from that call.
        const Clock::time_point called{Clock::duration((*it)->lastHostCall.load())};
        (*it)->deadline = std::max((*it)->deadline, called + (*it)->budget);
        if ((*it)->deadline <= now) {
          requestStop(**it, StopReason::kTimedOut);
          it = armed_.erase(it);
        } else {
          next = std::min(next, (*it)->deadline);
          ++it;
        }
      }
      if (next == Clock::time_point::max()) {
        changed_.wait(guard);
      } else {
        changed_.wait_until(guard, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScriptContext::State*> armed_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts in the constructor and uses the members above
};

enum class EngineState { kNotStarted, kStarted, kShutDown };

std::mutex gEngineMutex;
EngineState gEngineState = EngineState::kNotStarted;
// Made and destroyed with the engine, before and after every script thread, so read unlocked.
std::unique_ptr<Watchdog> gWatchdog;

thread_local ScriptContext::State* tState = nullptr;

bool onInterrupt(JSContext*) {
  // The engine also interrupts for its own purposes; only a stop request ends the script.
  if (tState == nullptr) return true;
  return tState->stop.load() == StopReason::kNone;
}

// The quota counts from the top of the stack, as the engine measures it.
size_t nativeStackQuota() {
  size_t stackBytes = kAssumedStackBytes;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) stackBytes = size;
    pthread_attr_destroy(&attr);
  }
  return stackBytes > 2 * kStackMarginBytes ? stackBytes - kStackMarginBytes : stackBytes / 2;
}

// The engine's messages are UTF-8; the server's text is Latin-1 ('?' for what it cannot hold).
std::string latin1FromUtf8(const char* utf8) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
    uint32_t code = *p;
    int extra = code < 0x80 ? 0 : code < 0xE0 ? 1 : code < 0xF0 ? 2 : 3;
    code &= extra == 0 ? 0x7F : 0x3F >> extra;
    ++p;
    for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) code = (code << 6) | (*p & 0x3F);
    out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
  }
  return out;
}

ScriptError takePendingError(JSContext* cx) {
  JS::ExceptionStack exception(cx);
  if (JS::StealPendingExceptionStack(cx, &exception)) {
    JS::ErrorReportBuilder builder(cx);
    if (builder.init(cx, exception, JS::ErrorReportBuilder::WithSideEffects) && builder.report()) {
      const JSErrorReport& report = *builder.report();
      const char* message = report.message().c_str();
      return {latin1FromUtf8(message != nullptr ? message : "script error"),
              static_cast<int>(report.lineno), static_cast<int>(report.column),
              report.filename != nullptr ? report.filename : ""};
    }
  }
  // Only when memory ran out while the report was being made.
  JS_ClearPendingException(cx);
  return {"out of memory", 0, 0};
}

}  // namespace

bool initializeScriptEngine() {
  std::lock_guard<std::mutex> guard(gEngineMutex);
  if (gEngineState == EngineState::kNotStarted && JS_Init()) {
    gWatchdog = std::make_unique<Watchdog>();
    gEngineState = EngineState::kStarted;
  }
  return gEngineState == EngineState::kStarted;
}

void shutdownScriptEngine() {
  std::lock_guard<std::mutex> guard(gEngineMutex);
  if (gEngineState != EngineState::kStarted) return;
  gWatchdog.reset();
  JS_ShutDown();
  gEngineState = EngineState::kShutDown;
}

static_assert(ScriptContextSettings{}.heapLimitBytes >= JS::DefaultHeapMaxBytes);

ScriptContext::ScriptContext(const ScriptContextSettings& settings)
    : state_(std::make_unique<State>()) {
  {
    std::lock_guard<std::mutex> guard(gEngineMutex);
    if (gEngineState != EngineState::kStarted) {
      throw std::runtime_error("script engine not started");
    }
  }
  if (tState != nullptr) throw std::runtime_error("this thread already has a script context");
  JSContext* cx = JS_NewContext(std::max<size_t>(settings.heapLimitBytes, JS::DefaultHeapMaxBytes));
  if (cx == nullptr) throw std::runtime_error("cannot make a script context");
  // The engine starts a collection at the latest at the heap limit divided by this (110% by
  // default); from there to the limit every new arena costs a full collection, and a script
  // filling the heap took many seconds to reach "out of memory". At 100% it takes one.
  JS_SetGCParameter(cx, JSGC_LARGE_HEAP_INCREMENTAL_LIMIT, 100);
  // Before any code runs, as the engine requires.
  JS_SetNativeStackQuota(cx, nativeStackQuota());
  if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, onInterrupt)) {
    JS_DestroyContext(cx);
    throw std::runtime_error("cannot set up a script context");
  }
  state_->context = this;
  state_->cx = cx;
  state_->owner = std::this_thread::get_id();
  tState = state_.get();
}

ScriptContext::~ScriptContext() {
  assert(state_->owner == std::this_thread::get_id());
  // Roots held by scripts would outlive the engine heap they point into.
  assert(state_->liveScripts == 0 && state_->runDepth == 0);
  tState = nullptr;
  JS_DestroyContext(state_->cx);
}

ScriptContext* ScriptContext::current() { return tState != nullptr ? tState->context : nullptr; }

void ScriptContext::abort() { gWatchdog->abort(*state_); }

JSContext* ScriptContext::jsContext() const {
  assert(state_->owner == std::this_thread::get_id());
  return state_->cx;
}

bool ScriptContext::stopRequested() const { return state_->stop.load() != StopReason::kNone; }

void ScriptContext::terminate(ScriptError error) {
  assert(state_->owner == std::this_thread::get_id());
  state_->termination = std::move(error);
}

bool ScriptContext::countLoopIteration() {
  State& state = *state_;
  assert(state.owner == std::this_thread::get_id());
  if (state.runDepth == 0 || state.loopLimit == Run::kNoLoopLimit) return true;
  if (++state.loopCount <= state.loopLimit) return true;
  StopReason none = StopReason::kNone;
  state.stop.compare_exchange_strong(none, StopReason::kLoopLimit);
  return false;
}

void ScriptContext::attachScript() {
  assert(state_->owner == std::this_thread::get_id());
  ++state_->liveScripts;
}

void ScriptContext::detachScript() {
  assert(state_->owner == std::this_thread::get_id());
  --state_->liveScripts;
}

ScriptContext::Run::Run(ScriptContext& context, std::chrono::milliseconds budget, int64_t loopLimit)
    : context_(context) {
  State& state = *context_.state_;
  assert(state.owner == std::this_thread::get_id());
  if (state.runDepth++ == 0) {
    state.termination.reset();
    state.loopLimit = loopLimit < 0 ? kNoLoopLimit : loopLimit;
    state.loopCount = 0;
    gWatchdog->arm(state, budget);
  }
}

ScriptContext::Run::~Run() {
  State& state = *context_.state_;
  if (--state.runDepth == 0) {
    state.loopLimit = kNoLoopLimit;
    gWatchdog->disarm(state);
  }
}

RunStatus ScriptContext::Run::finish(bool engineOk, const ScriptErrorReporter& reporter) {
  if (engineOk) return RunStatus::kCompleted;
  State& state = *context_.state_;
  if (JS_IsExceptionPending(state.cx)) {
    bool outOfMemory = JS_IsThrowingOutOfMemory(state.cx);
    ScriptError error = takePendingError(state.cx);
    // What filled the heap is garbage now, but the engine allows itself one last-ditch collection
    // a minute: without this one the next run could find the heap still full.
    if (outOfMemory) JS_GC(state.cx);
    if (reporter) reporter(error);
    return RunStatus::kScriptError;
  }
  switch (state.stop.load()) {
    case StopReason::kTimedOut:
      return RunStatus::kTimedOut;
    case StopReason::kAborted:
      return RunStatus::kAborted;
    case StopReason::kLoopLimit:
      return RunStatus::kLoopLimit;
    case StopReason::kNone:
      break;
  }
  // A native ended the script, or the engine did without an exception and without our asking.
  ScriptError error = state.termination.value_or(ScriptError{"script terminated", 0, 0});
  state.termination.reset();
  if (reporter) reporter(error);
  return RunStatus::kScriptError;
}

void ScriptContext::noteHostCall() {
  if (tState != nullptr && tState->runDepth > 0) {
    tState->lastHostCall = Clock::now().time_since_epoch().count();
  }
}

ScriptContext::Wait::Wait() : state_(tState != nullptr && tState->runDepth > 0 ? tState : nullptr) {
  if (state_ != nullptr && state_->waitDepth++ == 0) gWatchdog->pause(*state_);
}

ScriptContext::Wait::~Wait() {
  if (state_ != nullptr && --state_->waitDepth == 0) gWatchdog->resume(*state_);
}

}  // namespace platform
