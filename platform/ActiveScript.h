// ActiveScript: a script in a global of its own on the thread's engine context, called by name,
// with the native functions and classes its host defines on that global.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JsEngine.h"

class JSObject;
namespace JS {
class Value;
}  // namespace JS

namespace platform {

// A value that a host builds for a script: an argument of a call, or a native's result. Objects
// are plain, or made by a class the host defined on the global (so they have its methods); their
// properties are enumerable, and read-only when asked (a script's writes then change nothing).
class ScriptValue {
 public:
  enum class Kind { kUndefined, kNull, kInteger, kNumber, kText, kObject, kArray };
  struct Property;

  static ScriptValue undefined() { return ScriptValue(Kind::kUndefined); }
  static ScriptValue null() { return ScriptValue(Kind::kNull); }
  static ScriptValue integer(int32_t value);
  static ScriptValue number(double value);
  // Latin-1.
  static ScriptValue text(std::string value);
  // className empty: a plain object.
  static ScriptValue object(std::string className, std::vector<Property> properties, bool readOnly);
  static ScriptValue array(std::vector<ScriptValue> elements);

  Kind kind() const { return kind_; }
  int32_t integerValue() const { return integer_; }
  double numberValue() const { return number_; }
  // kText: the text; kObject: the class name.
  const std::string& textValue() const { return text_; }
  bool isReadOnly() const { return readOnly_; }
  const std::vector<std::string>& propertyNames() const { return names_; }
  // kObject: the property values, beside their names; kArray: the elements.
  const std::vector<ScriptValue>& items() const { return items_; }

 private:
  explicit ScriptValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  int32_t integer_ = 0;
  double number_ = 0;
  std::string text_;
  bool readOnly_ = false;
  std::vector<std::string> names_;
  std::vector<ScriptValue> items_;
};

struct ScriptValue::Property {
  std::string name;
  ScriptValue value;
};

// One call of a host's native function from a script: its arguments and its result. Made by the
// engine layer for the length of the call, on the script's thread; never kept.
class NativeCall {
 public:
  static constexpr int kAnyCount = -1;

  int argumentCount() const { return static_cast<int>(argc_); }

  // True when min <= the count <= max (max kAnyCount: no upper bound); otherwise fail() with the
  // text "<name> takes <range> arguments, not <count>".
  bool expectArguments(int min, int max);
  // Argument `index` (from 0) through the engine's integer conversion (fractions cut off, the
  // rest wrapped to 32 bits). Missing or not a number: fail() with the text
  // "<name>: argument <index + 1> must be a number, not <what it is>".
  bool integerArgument(int index, int32_t& value);
  // As dispatch reads an optional number: an argument not given or undefined keeps value; a
  // boolean is 1 or 0; anything else goes through the engine's integer conversion, which may run
  // the script's own valueOf (false when that throws).
  bool optionalIntegerArgument(int index, int32_t& value);
  // Argument `index` as text through the engine's conversion, which may run the script's own
  // toString; false when that throws, and the script's exception stands. Characters past Latin-1
  // become '?'.
  bool textArgument(int index, std::string& text);
  // The same, except that an argument not given or undefined leaves text as it is.
  bool optionalTextArgument(int index, std::string& text);
  void returnNumber(double value);
  // False (the engine failed to make it, with its exception pending) or true.
  bool returnValue(const ScriptValue& value);
  // Whether argument `index` is given and is a string.
  bool isTextArgument(int index) const;

  // Ends the whole run as a script error with this description, at the place of the call as the
  // engine gives it for its own errors (column from 1); the script cannot catch it. Returns false,
  // for the native to return.
  bool fail(std::string description);

 private:
  friend class ActiveScript;
  NativeCall(const std::string& name, JSContext* cx, unsigned argc, JS::Value* vp)
      : name_(name), cx_(cx), argc_(argc), vp_(vp) {}

  const std::string& name_;
  JSContext* cx_;
  unsigned argc_;
  JS::Value* vp_;
  std::optional<std::string> failure_;
};

// The body of a native function. True when it has done its work; false after fail(), or after a
// conversion that threw. An exception it throws ends the run as a script error, as fail() does.
// Once the run has been aborted or has run out of its budget, no native is called, and the run
// ends when a native that was waiting returns.
using NativeFunction = std::function<bool(NativeCall&)>;

struct NativeMethod {
  std::string name;
  unsigned declaredArguments;  // the function's "length"; calls may pass any number
  NativeFunction function;
};

// The scripts' "print": the arguments as text (as NativeCall::textArgument), one blank apart,
// then a newline, on standard output.
bool printArguments(NativeCall& call);

class CompiledScript;

// What the Windows script engines offered the server: parse a script, then call its functions by
// name. The global holds the standard classes and what the host defines on it; nothing reaches
// the machine (no ActiveXObject, no files, no processes). Text passes as Latin-1 both ways.
// Owner's thread only: made, used and destroyed on the thread of its ScriptContext.
class ActiveScript {
 public:
  // Whether a script's loops count toward a run's loop limit (CountedLoops): a counted script
  // runs its loops a little slower, and the limit of a run counts nothing in an uncounted one.
  enum class Loops { kUncounted, kCounted };

  enum class CallOutcome {
    kString,
    kNotString,
    kMissingFunction,
    kScriptError,
    kTimedOut,
    kAborted,
    kLoopLimit
  };

  // A fresh global on the calling thread's context. Throws std::runtime_error when the thread has
  // no context or the engine cannot make the global.
  ActiveScript();
  ~ActiveScript();
  ActiveScript(const ActiveScript&) = delete;
  ActiveScript& operator=(const ActiveScript&) = delete;

  // A global function. Throws std::runtime_error when the engine cannot define it.
  void defineFunction(const std::string& name, unsigned declaredArguments, NativeFunction function);
  // A global object whose methods call the given functions. Throws std::runtime_error when the
  // engine cannot define it.
  void defineObject(const std::string& name, std::vector<NativeMethod> methods);
  // A global class: `new <name>()` makes an object whose methods (on the class's prototype) call
  // the given functions; called without `new` it throws a TypeError. Throws std::runtime_error
  // when the engine cannot define it.
  void defineClass(const std::string& name, std::vector<NativeMethod> methods);

  // Compiles the script and runs its top-level code in this global. A later load adds to what
  // the earlier ones defined. Syntax and run-time errors go to the reporter.
  RunStatus load(std::string_view scriptText, const ScriptErrorReporter& reporter,
                 std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget,
                 Loops loops = Loops::kUncounted);
  // The two halves of load, for a script that is compiled once and run later: null when the
  // text does not compile (the syntax error goes to the reporter). fileName names the script in
  // the engine's messages. Errors of a counted script are reported at their places in its own
  // text, as long as no other counted script of this global has the same name.
  std::unique_ptr<CompiledScript> compile(std::string_view scriptText, const char* fileName,
                                          const ScriptErrorReporter& reporter,
                                          Loops loops = Loops::kUncounted);
  // Runs the top-level code of a script compiled by this object's compile.
  RunStatus execute(const CompiledScript& script, const ScriptErrorReporter& reporter,
                    std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget);

  // Calls the global function `name` with the one string argument. result is set for kString
  // only (it may be empty). Errors thrown by the function go to the reporter.
  CallOutcome callFunction(const std::string& name, const std::string& argument,
                           std::string& result, const ScriptErrorReporter& reporter,
                           std::chrono::milliseconds budget = ScriptContext::kDefaultTimeBudget);

  // Calls the global function `name` with the arguments, under the time budget and the loop
  // limit (ScriptContext::Run). kNotString when it returned, whatever it returned.
  CallOutcome callFunction(const std::string& name, const std::vector<ScriptValue>& arguments,
                           const ScriptErrorReporter& reporter, std::chrono::milliseconds budget,
                           int64_t loopLimit);

  ScriptContext& context() const;
  // For hosts that define native functions or classes on it (enter its realm first). Rooted for
  // the life of this object.
  JSObject* global() const;

 private:
  struct Impl;
  struct NativeEntry;
  static bool callNative(JSContext* cx, unsigned argc, JS::Value* vp);
  static bool constructObject(JSContext* cx, unsigned argc, JS::Value* vp);
  // A function whose calls go to the entry; null when the engine cannot make it.
  JSObject* newNativeFunction(const std::string& name, unsigned declaredArguments,
                              NativeFunction function);
  // Each method as a function property of target (in the global's realm); false when one could
  // not be made.
  bool defineMethods(JSObject* target, std::vector<NativeMethod>& methods);
  // The global's read-only function that counts one loop iteration; false when it cannot be made.
  bool defineLoopCounter(const std::string& name);
  // The reporter with the places of counted scripts' errors given in their own texts.
  ScriptErrorReporter placing(const ScriptErrorReporter& reporter) const;

  std::unique_ptr<Impl> impl_;
};

// A script compiled for one ActiveScript's global, run with ActiveScript::execute. Owner's thread
// only; it holds a root on the context, so it must go before the context does.
class CompiledScript {
 public:
  ~CompiledScript();
  CompiledScript(const CompiledScript&) = delete;
  CompiledScript& operator=(const CompiledScript&) = delete;

 private:
  friend class ActiveScript;
  struct Impl;
  explicit CompiledScript(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
