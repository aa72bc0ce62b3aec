// ActiveScript: a script in a global of its own on the thread's engine context, called by name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/JsEngine.h"

class JSObject;

namespace platform {

// What the Windows script engines offered the server: parse a script, then call its functions by
// name. The global holds the standard classes only; nothing reaches the machine (no
// ActiveXObject, no files, no processes). Text passes as Latin-1 both ways.
// Owner's thread only: made, used and destroyed on the thread of its ScriptContext.
class ActiveScript {
 public:
  enum class CallOutcome {
    kString,
    kNotString,
    kMissingFunction,
    kScriptError,
    kTimedOut,
    kAborted
  };

  // A fresh global on the calling thread's context. Throws std::runtime_error when the thread has
  // no context or the engine cannot make the global.
  ActiveScript();
  ~ActiveScript();
  ActiveScript(const ActiveScript&) = delete;
  ActiveScript& operator=(const ActiveScript&) = delete;

  // Compiles the script and runs its top-level code in this global. A later load adds to what
  // the earlier ones defined. Syntax and run-time errors go to the reporter.
  RunStatus load(std::string_view scriptText, const ScriptErrorReporter& reporter,
                 std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget);

  // Calls the global function `name` with the one string argument. result is set for kString
  // only (it may be empty). Errors thrown by the function go to the reporter.
  CallOutcome callFunction(const std::string& name, const std::string& argument,
                           std::string& result, const ScriptErrorReporter& reporter,
                           std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget);

  ScriptContext& context() const;
  // For hosts that define native functions or classes on it (enter its realm first). Rooted for
  // the life of this object.
  JSObject* global() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
