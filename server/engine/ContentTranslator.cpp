// ContentTranslator: loading the script on its thread and handing it conversions.
#include "server/engine/ContentTranslator.h"

std::unique_ptr<ContentTranslator> ContentTranslator::start(const HVNString& script,
                                                            const HVNString& functionName) {
  std::unique_ptr<ScriptThread> thread = ScriptThread::start();
  if (thread == nullptr) return nullptr;
  bool loaded = false;
  const std::string text(script.c_str(), script.length());
  // Errors while loading go nowhere: only a conversion has a reporter to tell.
  thread->run([&](platform::ActiveScript& engine) {
    loaded = engine.load(text, {}) == platform::RunStatus::kCompleted;
  });
  if (!loaded) return nullptr;
  return std::unique_ptr<ContentTranslator>(new ContentTranslator(functionName, std::move(thread)));
}

ContentTranslator::ContentTranslator(const HVNString& functionName,
                                     std::unique_ptr<ScriptThread> thread)
    : functionName_(functionName.c_str(), functionName.length()), thread_(std::move(thread)) {}

ContentTranslator::Outcome ContentTranslator::call(const std::string& in, std::string& out,
                                                   const platform::ScriptErrorReporter& reporter) {
  // Stays kAborted unless the function returns.
  Outcome outcome = Outcome::kAborted;
  thread_->run([&](platform::ActiveScript& script) {
    outcome = script.callFunction(functionName_, in, out, reporter);
  });
  return outcome;
}
