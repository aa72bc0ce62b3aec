// EventStateEngine: the prelude, the planning run's thread, and the "orvanta" object whose
// methods check their arguments and fill in the optional ones as dispatch did.
#include "server/engine/EventStateEngine.h"

#include <cstring>
#include <functional>
#include <vector>

#include "platform/ActiveScript.h"
#include "platform/JsEngine.h"
#include "server/engine/ScriptThread.h"

using platform::NativeCall;

// Runs an event script as a planning run: the calls the script makes are handed to an
// EventStateHandler. The calls build on each other: initialize starts the script thread,
// loadScript compiles kPrelude and the event script there, and execute defines "orvanta" and runs
// both. A script call goes from a prelude wrapper, or straight from "orvanta", through
// callbackMethods, which checks the arguments, to the method of EventStateEngine that forwards it
// to handler_. The wrappers pass a fixed number of arguments, so SendContent through the prelude
// leaves dbId at its default of 0.
const char EventStateEngine::kPrelude[] =
    "function __BlockUntil(blockTime){\treturn orvanta.BlockUntil(blockTime);}"
    "function __SendContent(type, index){\torvanta.SendContent(type, index);}"
    "function __AggregatePoll(index, distribute){\torvanta.AggregatePoll(index, distribute);}"
    "function __AggregateLeaders(index, distribute){\torvanta.AggregateLeaders(index, "
    "distribute);}"
    "function __UpdateState(one, two, three, four){\torvanta.UpdateState(one, two, three, four)}"
    "function __ResetPoints(){\torvanta.ResetPoints();}"
    "function __GetMode(){\treturn orvanta.GetMode();\t}"
    "function EventState(){\tthis.BlockUntil = __BlockUntil;\tthis.SendContent = "
    "__SendContent;\tthis.AggregatePoll = __AggregatePoll;\tthis.AggregateLeaders = "
    "__AggregateLeaders;\tthis.UpdateState = __UpdateState;\tthis.ResetPoints = "
    "__ResetPoints;\tthis.GetMode = __GetMode;\tthis.mode = 0;}";

std::atomic<int32_t> EventStateEngine::liveObjects_{0};

namespace {

// The arguments from `first` on into values, each optional (see optionalIntegerArgument).
bool readOptional(NativeCall& call, int32_t* values, int count, int first = 0) {
  // Index i counts in values while first shifts the argument read: with first 1 and count 2,
  // arguments 1 and 2 land in values[0] and values[1]. A failed read may leave earlier entries
  // changed, so callers must not use values after false.
  for (int i = 0; i < count; ++i) {
    if (!call.optionalIntegerArgument(first + i, values[i])) return false;
  }
  return true;
}

// The nine methods of "orvanta", each with its argument counts and its defaults.
std::vector<platform::NativeMethod> callbackMethods(IEventStateCallback& callback) {
  // The lambdas hold callback by reference, so the engine object must outlive every script that
  // can call them. A lambda that returns false has not reached the callback.
  return {
      {"GetMode", 0,
       [&](NativeCall& call) {
         int mode = 0;
         if (!call.expectArguments(0, 0)) return false;
         callback.GetMode(&mode);
         call.returnNumber(mode);
         return true;
       }},
      {"UpdateState", 5,
       [&](NativeCall& call) {
         // The last two arguments may be left out: UpdateState(1, 2, 3) reaches the callback as 1,
         // 2, 3, 0, 0.
         int32_t v[5] = {0, 0, 0, 0, 0};
         if (!call.expectArguments(3, 5) || !readOptional(call, v, 5)) return false;
         callback.UpdateState(v[0], v[1], v[2], v[3], v[4]);
         return true;
       }},
      {"BlockUntil", 1,
       [&](NativeCall& call) {
         int32_t millis = 0;
         int32_t success = 0;
         if (!call.expectArguments(1, 1) || !readOptional(call, &millis, 1)) return false;
         callback.BlockUntil(millis, &success);
         call.returnNumber(success);
         return true;
       }},
      {"SendContent", 3,
       [&](NativeCall& call) {
         int32_t v[3] = {0, 0, 0};
         if (!call.expectArguments(2, 3) || !readOptional(call, v, 3)) return false;
         callback.SendContent(v[0], v[1], v[2]);
         return true;
       }},
      {"AggregatePoll", 3,
       [&](NativeCall& call) {
         // Distribute defaults to 0 here but to 1 in AggregateLeaders below: AggregatePoll(7)
         // gives 7, 0, 0 and AggregateLeaders(7) gives 7, 1, 0.
         int32_t v[3] = {0, 0, 0};
         if (!call.expectArguments(1, 3) || !readOptional(call, v, 3)) return false;
         callback.AggregatePoll(v[0], v[1], v[2]);
         return true;
       }},
      {"AggregateLeaders", 3,
       [&](NativeCall& call) {
         int32_t v[3] = {0, 1, 0};
         if (!call.expectArguments(1, 3) || !readOptional(call, v, 3)) return false;
         callback.AggregateLeaders(v[0], v[1], v[2]);
         return true;
       }},
      // A name that is missing is an empty one.
      {"AssignedPulledContent", 3,
       [&](NativeCall& call) {
         std::string name;
         int32_t v[2] = {0, 0};
         if (!call.expectArguments(3, 3) || !call.optionalTextArgument(0, name) ||
             !readOptional(call, v, 2, 1)) {
           return false;
         }
         // The pointer is into the local name, so it is good only during this call; a handler that
         // keeps the name must copy it.
         callback.AssignedPulledContent(name.c_str(), v[0], v[1]);
         return true;
       }},
      {"ResetPoints", 0,
       [&](NativeCall& call) {
         if (!call.expectArguments(0, 0)) return false;
         callback.ResetPoints();
         return true;
       }},
      {"TearLogs", 0,
       [&](NativeCall& call) {
         if (!call.expectArguments(0, 0)) return false;
         callback.TearLogs();
         return true;
       }},
  };
}

}  // namespace

bool sameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

HRESULT EventStateEngine::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Each branch casts to a specific base before the pointer becomes void*, because the two
  // interfaces lie at different places in the object. The caller must cast back to the same
  // interface; the first three ids all give IEventStateCallback.
  if (sameGuid(iid, IID_IUnknown) || sameGuid(iid, IID_IDispatch) ||
      sameGuid(iid, IID_IEventStateCallback)) {
    *out = static_cast<IEventStateCallback*>(this);
  } else if (sameGuid(iid, IID_IEventStateEngine)) {
    *out = static_cast<IEventStateEngine*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Reached only when an interface was found, so a failed query owes no Release.
  AddRef();
  return S_OK;
}

uint32_t EventStateEngine::Release() {
  const uint32_t left = --refCount_;
  // The count is kept in a local because the object is gone after the delete. The destructor also
  // ends the script thread if it still runs.
  if (left == 0) delete this;
  return left;
}

HRESULT EventStateEngine::GetMode(int* mode) {
  *mode = handler_ != nullptr ? handler_->GetMode() : 0;
  return S_OK;
}

HRESULT EventStateEngine::UpdateState(int32_t segment, int32_t round, int32_t roundOffset,
                                      int32_t playtime, int32_t event) {
  if (handler_ != nullptr) handler_->UpdateState(segment, round, roundOffset, playtime, event);
  return S_OK;
}

HRESULT EventStateEngine::BlockUntil(int32_t millis, int32_t* success) {
  *success = handler_ != nullptr && handler_->BlockUntil(static_cast<uint32_t>(millis)) ? 1 : 0;
  return S_OK;
}

HRESULT EventStateEngine::SendContent(int32_t type, int32_t id, int32_t dbId) {
  if (handler_ != nullptr) handler_->SendContent(type, id, dbId);
  return S_OK;
}

// Any nonzero distribute, a negative one included, becomes true for the handler.
HRESULT EventStateEngine::AggregatePoll(int32_t id, int32_t distribute, int32_t dbId) {
  if (handler_ != nullptr) handler_->AggregatePoll(id, distribute != 0, dbId);
  return S_OK;
}

HRESULT EventStateEngine::AggregateLeaders(int32_t id, int32_t distribute, int32_t dbId) {
  if (handler_ != nullptr) handler_->AggregateLeaders(id, distribute != 0, dbId);
  return S_OK;
}

HRESULT EventStateEngine::AssignedPulledContent(const char* name, int32_t type, int32_t id) {
  if (handler_ != nullptr) handler_->AssignedPulledContent(name, type, id);
  return S_OK;
}

HRESULT EventStateEngine::ResetPoints() {
  if (handler_ != nullptr) handler_->ResetPoints();
  return S_OK;
}

HRESULT EventStateEngine::TearLogs() {
  if (handler_ != nullptr) handler_->TearLogs();
  return S_OK;
}

EventStateEngine::EventStateEngine() { ++liveObjects_; }

EventStateEngine::~EventStateEngine() {
  releaseEngine();  // the compiled scripts must go on the engine's thread
  --liveObjects_;
}

int32_t EventStateEngine::initialize() {
  // The old engine goes together with its compiled scripts, so loadScript must be called again
  // before execute has anything to run.
  releaseEngine();
  engine_ = ScriptThread::start();
  return engine_ != nullptr ? 1 : 0;
}

int32_t EventStateEngine::loadScript(const char* script) {
  if (engine_ == nullptr) return 0;
  const std::string text = script != nullptr ? script : "";
  bool compiled = false;
  // The lambda writes to locals by reference; this works because run returns only after the lambda
  // has ended.
  engine_->run([&](platform::ActiveScript& engine) {
    // Both results stay in locals until both have compiled. The members therefore change as a
    // pair, script_ is never set without prelude_, and a failed load leaves the earlier pair in
    // place.
    auto prelude = engine.compile(kPrelude, "prelude", {});
    auto event = prelude != nullptr ? engine.compile(text, "event-script", {}) : nullptr;
    compiled = event != nullptr;
    if (!compiled) return;
    prelude_ = std::move(prelude);
    script_ = std::move(event);
  });
  return compiled ? 1 : 0;
}

int32_t EventStateEngine::execute() {
  if (engine_ == nullptr) return 0;
  // Errors reach only an attached handler, as the engine's site passes them on.
  EventStateHandler* handler = handler_;
  // The handler pointer is copied for error reports, while the script's own calls read handler_
  // each time.
  const platform::ScriptErrorReporter reporter = [handler](const platform::ScriptError& error) {
    if (handler != nullptr) {
      handler->scriptError(error.description.c_str(), static_cast<uint32_t>(error.line),
                           error.column);
    }
  };
  engine_->run([&](platform::ActiveScript& engine) {
    // Without a loaded script the prelude alone would only define its functions.
    if (script_ == nullptr) return;
    // The object must be there before the event script runs, since the prelude's wrappers look up
    // "orvanta" when they are called.
    engine.defineObject("orvanta", callbackMethods(*this));
    // The event script relies on the functions the prelude defines, so it is skipped unless the
    // prelude completed. Each of the two runs is given the full kPlanningBudget.
    if (engine.execute(*prelude_, reporter, kPlanningBudget) != platform::RunStatus::kCompleted) {
      return;
    }
    if (engine.execute(*script_, reporter, kPlanningBudget) == platform::RunStatus::kTimedOut &&
        handler != nullptr) {
      const std::string text =
          "The planning run was stopped after " + std::to_string(kPlanningBudget.count()) + " ms";
      handler->scriptError(text.c_str(), 0, 0);
    }
  });
  // The result tells only that an engine was held: a missing script, a script error or a timeout
  // also gives 1.
  return 1;
}

void EventStateEngine::releaseEngine() {
  // A second call finds no engine and does nothing, so the destructor may follow an explicit
  // release.
  if (engine_ == nullptr) return;
  // Compiled scripts belong to the engine's thread and go before it.
  engine_->run([this](platform::ActiveScript&) {
    prelude_.reset();
    script_.reset();
  });
  engine_.reset();
}

HRESULT EventStateEngine::setHandler(EventStateHandler* handler) {
  // The handler is not owned: it must stay alive while a script can run, or be detached with null.
  handler_ = handler;
  return S_OK;
}
