// ContentTranslator: the content conversion script on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/ActiveScript.h"
#include "runtime/HVNString.h"
#include "server/engine/ScriptThread.h"

// A script engine context belongs to the thread that made it, while a content store is parsed
// from whichever thread its configuration arrives on and destroyed wherever its playtime goes;
// one thread that owns the context serves them all, one conversion at a time.
class ContentTranslator {
 public:
  using Outcome = platform::ActiveScript::CallOutcome;

  // Null when the engine is not started or the script does not load.
  static std::unique_ptr<ContentTranslator> start(const HVNString& script,
                                                  const HVNString& functionName);
  ContentTranslator(const ContentTranslator&) = delete;
  ContentTranslator& operator=(const ContentTranslator&) = delete;

  // Any thread: runs the conversion function on `in` on the script's thread and waits for it;
  // the reporter is called there while the caller waits. A conversion that throws (a reporter
  // that does, memory running out for a huge result) is kAborted, and the thread serves on.
  Outcome call(const std::string& in, std::string& out,
               const platform::ScriptErrorReporter& reporter);

 private:
  ContentTranslator(const HVNString& functionName, std::unique_ptr<ScriptThread> thread);

  const std::string functionName_;
  // Ends once the conversion under way, if any, has finished.
  std::unique_ptr<ScriptThread> thread_;
};
