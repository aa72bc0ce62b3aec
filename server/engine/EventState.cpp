// EventState: the host's tasks, its engine on its own thread, and the outcome of each run.
#include "server/engine/EventState.h"

#include <exception>

#include "runtime/Task.h"
#include "runtime/Trace.h"
#include "server/engine/EventScriptTarget.h"

class EventState::UpdateScriptTask : public Task {
 public:
  UpdateScriptTask(EventState* host, std::string text) : host_(host), text_(std::move(text)) {}
  void execute() override {
    host_->doUpdateScript(text_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventState* host_;
  std::string text_;
};

class EventState::ProcessScriptTask : public Task {
 public:
  ProcessScriptTask(EventState* host, uint64_t abortsWhenQueued)
      : host_(host), abortsWhenQueued_(abortsWhenQueued) {}
  void execute() override {
    host_->doProcessEventStateScript(abortsWhenQueued_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventState* host_;
  uint64_t abortsWhenQueued_;
};

EventState::EventState() : EventState(kRunawayBudget) {}

EventState::EventState(std::chrono::milliseconds runawayBudget)
    : runawayBudget_(runawayBudget),
      reporter_([this](const platform::ScriptError& error) { reportError(error); }) {}

EventState::~EventState() {
  // The thread uses the members below: it ends first.
  if (isRunning()) stop();
  try {
    logTarget_.detach();
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventState::~EventState");
  }
}

void EventState::Initialize(EventScriptTarget* event) {
  event_ = event;
  interface_ = std::make_unique<JSEventStateInterface>(event, &logTarget_);
  if (start() != 0) traceLog("EventState::Initialize() - the event script thread did not start", 1);
}

void EventState::updateScript(const HVNString& text) {
  queueTask(new UpdateScriptTask(this, std::string(text.c_str(), text.length())));
}

void EventState::processScript() { queueTask(new ProcessScriptTask(this, aborts_.load())); }

void EventState::setMode(int32_t mode, const SystemTime& time) {
  if (interface_ != nullptr) interface_->setMode(mode, time);
}

void EventState::setModeAndWake(int32_t mode, const SystemTime& time) {
  if (interface_ != nullptr) interface_->setModeAndWake(mode, time);
}

void EventState::abortScript() {
  // In this order: a run that begins meanwhile sees the count, a running script is interrupted
  // before its wait wakes, so it cannot act again once BlockUntil returns.
  ++aborts_;
  {
    std::lock_guard<std::mutex> guard(contextMutex_);
    if (context_ != nullptr) context_->abort();
  }
  if (interface_ != nullptr) interface_->abort();
}

int EventState::stop() {
  abortScript();
  return Reactor::stop();
}

void EventState::configureMgmt(MgmtNode* parent) {
  try {
    logTarget_.attach(parent, "Event Script", "event_script");
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventState::configureMgmt");
  }
}

void EventState::init() {
  try {
    {
      std::lock_guard<std::mutex> guard(contextMutex_);
      context_ = std::make_unique<platform::ScriptContext>();
    }
    engine_ = std::make_unique<platform::ActiveScript>();
    engine_->defineFunction("print", 0, platform::printArguments);
    engine_->defineClass("EventState", interface_->scriptMethods());
  } catch (const std::exception& e) {
    releaseEngine();
    traceLog(std::string("EventState::init() - no event script engine: ") + e.what(), 1);
  }
}

void EventState::uninit() { releaseEngine(); }

void EventState::releaseEngine() {
  script_.reset();
  engine_.reset();
  std::lock_guard<std::mutex> guard(contextMutex_);
  context_.reset();
}

void EventState::doUpdateScript(const std::string& text) {
  try {
    script_.reset();
    logTarget_.log(2, "Loading a new event script for execution.");
    if (engine_ != nullptr) {
      script_ = engine_->compile(text, "EventScript", reporter_);
    }
    if (script_ == nullptr) logTarget_.log(0, "The event script failed to compile.");
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventState::doUpdateScript");
  }
}

void EventState::doProcessEventStateScript(uint64_t abortsWhenQueued) {
  try {
    if (script_ == nullptr) return;
    interface_->resetEvents();
    // Armed before the check: an abort made from here on interrupts the run in the engine, and
    // one made since the run was queued is seen by the check. The script's own run nests in it.
    platform::ScriptContext::Run run(*context_, runawayBudget_);
    platform::RunStatus status = abortedSince(abortsWhenQueued)
                                     ? platform::RunStatus::kAborted
                                     : engine_->execute(*script_, reporter_, runawayBudget_);
    // A script that ended as it was aborted has an outcome that nobody wants any more.
    if (status == platform::RunStatus::kCompleted && abortedSince(abortsWhenQueued)) {
      status = platform::RunStatus::kAborted;
    }
    reportOutcome(status);
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventState::doProcessEventStateScript");
  }
}

void EventState::reportOutcome(platform::RunStatus status) {
  switch (status) {
    case platform::RunStatus::kCompleted:
      event_->queueAdvancePlaytime();
      logTarget_.log(2, "The current script has successfully completed execution.");
      return;
    case platform::RunStatus::kTimedOut:
      logTarget_.log(0, "The event script ran for %lld ms without waiting and was stopped.",
                     static_cast<long long>(runawayBudget_.count()));
      break;
    case platform::RunStatus::kScriptError:
    case platform::RunStatus::kAborted:
    case platform::RunStatus::kLoopLimit:  // event scripts run without one
      break;
  }
  logTarget_.log(1, "The current script did not complete execution.");
}

void EventState::reportError(const platform::ScriptError& error) {
  try {
    logTarget_.log(1, "Event Script Error: %s.  Line %d, column %d.", error.description.c_str(),
                   error.line, error.column);
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventState::ReportError");
  }
}
