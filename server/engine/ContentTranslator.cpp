// ContentTranslator: starting the script's thread, handing it conversions, ending it.
#include "server/engine/ContentTranslator.h"

#include <exception>

std::unique_ptr<ContentTranslator> ContentTranslator::start(const HVNString& script,
                                                            const HVNString& functionName) {
  std::unique_ptr<ContentTranslator> translator(new ContentTranslator(functionName));
  translator->thread_ = std::thread(&ContentTranslator::run, translator.get(),
                                    std::string(script.c_str(), script.length()));
  std::unique_lock<std::mutex> guard(translator->mutex_);
  translator->wake_.wait(guard, [&] { return translator->state_ != State::kStarting; });
  if (translator->state_ == State::kRunning) return translator;
  guard.unlock();
  return nullptr;  // the destructor joins the thread, which has ended its run
}

ContentTranslator::ContentTranslator(const HVNString& functionName)
    : functionName_(functionName.c_str(), functionName.length()) {}

ContentTranslator::~ContentTranslator() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::kStopping;
  }
  wake_.notify_all();
  thread_.join();
}

ContentTranslator::Outcome ContentTranslator::call(const std::string& in, std::string& out,
                                                   const platform::ScriptErrorReporter& reporter) {
  std::lock_guard<std::mutex> oneCall(callMutex_);
  // Stays kAborted unless the function returns.
  Outcome outcome = Outcome::kAborted;
  std::unique_lock<std::mutex> guard(mutex_);
  job_ = [&](platform::ActiveScript& script) {
    outcome = script.callFunction(functionName_, in, out, reporter);
  };
  wake_.notify_all();
  wake_.wait(guard, [&] { return !job_; });
  return outcome;
}

void ContentTranslator::run(std::string script) {
  try {
    platform::ScriptContext context;
    platform::ActiveScript engine;
    // Errors while loading go nowhere: only a conversion has a reporter to tell.
    const bool loaded = engine.load(script, {}) == platform::RunStatus::kCompleted;
    setState(loaded ? State::kRunning : State::kFailed);
    if (loaded) serve(engine);
  } catch (const std::exception&) {
    setState(State::kFailed);
  }
}

void ContentTranslator::serve(platform::ActiveScript& engine) {
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    wake_.wait(guard, [&] { return job_ || state_ == State::kStopping; });
    if (!job_) return;
    // Whatever the job throws, it is over: the caller waits for exactly this.
    try {
      job_(engine);
    } catch (...) {
    }
    job_ = nullptr;
    wake_.notify_all();
  }
}

void ContentTranslator::setState(State state) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A failure after a stop was asked for must not undo the stop.
    if (state_ == State::kStarting) state_ = state;
  }
  wake_.notify_all();
}
