// ActiveScript on SpiderMonkey: a global per script, compile and run, call by name, the host's
// native functions and classes.
#include "platform/ActiveScript.h"

#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cassert>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/CountedLoops.h"

namespace platform {
namespace {

// Runs scripts in a global of their own and connects them with host code in both directions. A
// host function is kept as an entry whose address sits in a reserved slot of its engine function,
// and callNative follows that address to run it through a NativeCall. Host values reach the engine
// through toEngineValue, and text comes back as Latin-1 bytes. Compiling, executing and calling
// each enter the global's realm and open a ScriptContext::Run, whose finish turns an engine
// failure into a status. A ScriptContext must be current on the thread before an ActiveScript is
// constructed.
constexpr JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
// The objects of the host's classes: ordinary objects; their methods live on the prototype.
constexpr JSClass kHostObjectClass = {"HostObject", 0, nullptr, nullptr, nullptr, nullptr};
// The native function's reserved slot that points at its entry.
constexpr size_t kEntrySlot = 0;

// A completed run has no outcome of its own here and would come out as a script error, so
// callGlobal tests for kCompleted before it asks.
ActiveScript::CallOutcome outcomeOf(RunStatus status) {
  switch (status) {
    case RunStatus::kTimedOut:
      return ActiveScript::CallOutcome::kTimedOut;
    case RunStatus::kAborted:
      return ActiveScript::CallOutcome::kAborted;
    case RunStatus::kLoopLimit:
      return ActiveScript::CallOutcome::kLoopLimit;
    case RunStatus::kCompleted:
    case RunStatus::kScriptError:
      break;
  }
  return ActiveScript::CallOutcome::kScriptError;
}

// Latin-1 bytes are the first 256 code points, so widening each byte is the conversion.
std::u16string widenLatin1(std::string_view text) {
  std::u16string chars(text.size(), u'\0');
  // The cast matters where char is signed: byte 0xE9 must become U+00E9, and without it would be
  // sign-extended to U+FFE9.
  for (size_t i = 0; i < text.size(); ++i) chars[i] = static_cast<unsigned char>(text[i]);
  return chars;
}

// Through the characters rather than the engine's Latin-1 encoder, which keeps only the low byte
// of a character past 0xFF; as the Windows conversion did, those become '?'. By length, so that
// a NUL inside the text survives.
bool narrowToLatin1(JSContext* cx, JSString* string, std::string& out) {
  std::u16string chars(JS_GetStringLength(string), u'\0');
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(chars.data(), chars.size()), string)) {
    return false;
  }
  out.assign(chars.size(), '\0');
  for (size_t i = 0; i < chars.size(); ++i) {
    // The test is made on each UTF-16 unit, so U+20AC gives one '?' and a character outside the
    // basic plane, being a surrogate pair, gives two.
    out[i] = chars[i] <= 0xFF ? static_cast<char>(chars[i]) : '?';
  }
  return true;
}

// What a value is, for the message that says it is not what was expected.
const char* describeValue(JS::HandleValue value) {
  // Numbers have no case, since integerArgument asks only after isNumber has failed. The callable
  // test must come before the last line, because a function is an object too.
  if (value.isUndefined()) return "undefined";
  if (value.isNull()) return "null";
  if (value.isBoolean()) return "a boolean";
  if (value.isString()) return "a string";
  if (value.isSymbol()) return "a symbol";
  if (value.isBigInt()) return "a bigint";
  if (value.isObject() && JS::IsCallable(&value.toObject())) return "a function";
  return "an object";
}

// Where the script called the native from: the engine counts this column from 0, and from 1 in
// the reports of run-time errors, which this matches.
ScriptError errorAtCaller(JSContext* cx, std::string description) {
  JS::AutoFilename file;
  unsigned line = 0;
  unsigned column = 0;
  if (!JS::DescribeScriptedCaller(cx, &file, &line, &column)) return {std::move(description)};
  return {std::move(description), static_cast<int>(line), static_cast<int>(column) + 1,
          file.get() != nullptr ? file.get() : ""};
}

// Declared ahead because the conversion is mutually recursive: arrays and objects convert their
// items through it, and it hands nested arrays and objects back to them. The recursion goes as
// deep as the host's value is nested.
bool toEngineValue(JSContext* cx, JS::HandleObject global, const ScriptValue& value,
                   JS::MutableHandleValue out);

bool toEngineArray(JSContext* cx, JS::HandleObject global, const ScriptValue& value,
                   JS::MutableHandleValue out) {
  // Both are rooted because converting the next element allocates and may start a collection,
  // which could otherwise free or move the half-filled array.
  JS::RootedObject array(cx);
  JS::RootedValue element(cx);
  array = JS::NewArrayObject(cx, value.items().size());
  if (array == nullptr) return false;
  for (size_t i = 0; i < value.items().size(); ++i) {
    if (!toEngineValue(cx, global, value.items()[i], &element) ||
        !JS_SetElement(cx, array, static_cast<uint32_t>(i), element)) {
      return false;
    }
  }
  out.setObject(*array);
  return true;
}

// With a class name, this does what "new Name()" does in the script: it looks the name up on the
// global and constructs without arguments. Script code can therefore run during the conversion,
// which is why callGlobal converts its arguments inside the run. Without a name the result is a
// plain object.
bool toEngineObject(JSContext* cx, JS::HandleObject global, const ScriptValue& value,
                    JS::MutableHandleValue out) {
  JS::RootedObject object(cx);
  JS::RootedValue constructor(cx);
  if (value.textValue().empty()) {
    object = JS_NewPlainObject(cx);
  } else if (!JS_GetProperty(cx, global, value.textValue().c_str(), &constructor) ||
             !JS::Construct(cx, constructor, JS::HandleValueArray::empty(), &object)) {
    return false;
  }
  if (object == nullptr) return false;
  // A read-only value makes each of its properties read-only, but the object itself is not frozen,
  // so a script can still add properties to it.
  const unsigned attributes = JSPROP_ENUMERATE | (value.isReadOnly() ? JSPROP_READONLY : 0);
  JS::RootedValue property(cx);
  for (size_t i = 0; i < value.items().size(); ++i) {
    // Names and items are matched by index. Defining the property, rather than assigning it, puts
    // it on the object itself and runs no setter that the prototype may have.
    if (!toEngineValue(cx, global, value.items()[i], &property) ||
        !JS_DefineProperty(cx, object, value.propertyNames()[i].c_str(), property, attributes)) {
      return false;
    }
  }
  out.setObject(*object);
  return true;
}

// The engine's value for a host's value, made in the global's realm; false when the engine
// failed (its exception pending).
bool toEngineValue(JSContext* cx, JS::HandleObject global, const ScriptValue& value,
                   JS::MutableHandleValue out) {
  switch (value.kind()) {
    case ScriptValue::Kind::kUndefined:
      out.setUndefined();
      return true;
    case ScriptValue::Kind::kNull:
      out.setNull();
      return true;
    case ScriptValue::Kind::kInteger:
      out.setInt32(value.integerValue());
      return true;
    case ScriptValue::Kind::kNumber:
      // A double that is exactly an int32 is stored as one, so 3.0 and integer 3 look alike to the
      // engine.
      out.setNumber(value.numberValue());
      return true;
    case ScriptValue::Kind::kText: {
      // Copied by length, so a NUL inside the text survives; each byte becomes the character of
      // the same code, the reverse of narrowToLatin1 for characters up to 0xFF.
      JSString* text = JS_NewStringCopyN(cx, value.textValue().data(), value.textValue().size());
      if (text == nullptr) return false;
      out.setString(text);
      return true;
    }
    case ScriptValue::Kind::kArray:
      return toEngineArray(cx, global, value, out);
    case ScriptValue::Kind::kObject:
      break;
  }
  return toEngineObject(cx, global, value, out);
}

}  // namespace

ScriptValue ScriptValue::integer(int32_t value) {
  ScriptValue made(Kind::kInteger);
  made.integer_ = value;
  return made;
}

ScriptValue ScriptValue::number(double value) {
  ScriptValue made(Kind::kNumber);
  made.number_ = value;
  return made;
}

ScriptValue ScriptValue::text(std::string value) {
  ScriptValue made(Kind::kText);
  made.text_ = std::move(value);
  return made;
}

// The class name shares text_ with text values, so kind() must be checked before textValue() is
// interpreted. Names and values are pushed in step, which keeps names_[i] the name of items_[i];
// toEngineObject relies on that.
ScriptValue ScriptValue::object(std::string className, std::vector<Property> properties,
                                bool readOnly) {
  ScriptValue made(Kind::kObject);
  made.text_ = std::move(className);
  made.readOnly_ = readOnly;
  for (Property& property : properties) {
    made.names_.push_back(std::move(property.name));
    made.items_.push_back(std::move(property.value));
  }
  return made;
}

ScriptValue ScriptValue::array(std::vector<ScriptValue> elements) {
  ScriptValue made(Kind::kArray);
  made.items_ = std::move(elements);
  return made;
}

// kAnyCount is tested before max is used as a bound, since it marks the absence of one. With min 1
// and max 3, a call with four arguments fails with "takes 1 to 3 arguments, not 4"; equal bounds
// read as "exactly".
bool NativeCall::expectArguments(int min, int max) {
  const int count = argumentCount();
  if (count >= min && (max == kAnyCount || count <= max)) return true;
  std::string range = max == kAnyCount ? std::to_string(min) + " or more"
                      : min == max     ? "exactly " + std::to_string(min)
                                       : std::to_string(min) + " to " + std::to_string(max);
  return fail(name_ + " takes " + range + " arguments, not " + std::to_string(count));
}

// Demands a real number, so a numeric string such as "5" fails. An index past the arguments given
// reads as undefined and fails as well. The conversion is the language's own ToInt32: 2.9 gives 2,
// NaN gives 0 and 4294967297 wraps to 1.
bool NativeCall::integerArgument(int index, int32_t& value) {
  JS::CallArgs args = JS::CallArgsFromVp(argc_, vp_);
  JS::HandleValue argument = args.get(index);
  if (!argument.isNumber()) {
    return fail(name_ + ": argument " + std::to_string(index + 1) + " must be a number, not " +
                describeValue(argument));
  }
  return JS::ToInt32(cx_, argument, &value);
}

// An absent or undefined argument leaves value alone, so the caller sets its default beforehand.
// Other types are converted rather than refused: "5" gives 5 and null gives 0. Converting an
// object can run its valueOf, and an exception from there stays pending for the script.
bool NativeCall::optionalIntegerArgument(int index, int32_t& value) {
  JS::CallArgs args = JS::CallArgsFromVp(argc_, vp_);
  JS::HandleValue argument = args.get(index);
  if (argument.isUndefined()) return true;
  if (argument.isBoolean()) {
    value = argument.toBoolean() ? 1 : 0;
    return true;
  }
  return JS::ToInt32(cx_, argument, &value);
}

// Any value is converted as the script's String conversion would, so a missing argument yields the
// text "undefined"; optionalTextArgument is the one that keeps a default. A symbol cannot be
// converted: the engine's exception is then pending and false is returned.
bool NativeCall::textArgument(int index, std::string& text) {
  // A local: GCC takes a root registered through a member's context for a dangling pointer.
  JSContext* cx = cx_;
  JS::CallArgs args = JS::CallArgsFromVp(argc_, vp_);
  JS::RootedString string(cx, JS::ToString(cx, args.get(index)));
  return string != nullptr && narrowToLatin1(cx, string, text);
}

bool NativeCall::optionalTextArgument(int index, std::string& text) {
  if (JS::CallArgsFromVp(argc_, vp_).get(index).isUndefined()) return true;
  return textArgument(index, text);
}

void NativeCall::returnNumber(double value) {
  JS::CallArgsFromVp(argc_, vp_).rval().set(JS::NumberValue(value));
}

// The result is built in a rooted local and stored only on success. After a failure the return
// slot still holds the undefined that callNative put there, and the engine's exception is normally
// what the script sees.
bool NativeCall::returnValue(const ScriptValue& value) {
  JSContext* cx = cx_;
  JS::CallArgs args = JS::CallArgsFromVp(argc_, vp_);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue made(cx);
  if (global == nullptr || !toEngineValue(cx, global, value, &made)) return false;
  args.rval().set(made);
  return true;
}

bool NativeCall::isTextArgument(int index) const {
  return JS::CallArgsFromVp(argc_, vp_).get(index).isString();
}

// Records the description and returns false, so that a native can end with "return fail(...)". A
// recorded failure makes callNative terminate the run, whereas an engine exception without one can
// be caught by the script.
bool NativeCall::fail(std::string description) {
  failure_ = std::move(description);
  return false;
}

// The line is put together before anything is written, so an argument that cannot be converted
// prints nothing at all. Arguments are parted by one space, and a call without arguments prints an
// empty line.
bool printArguments(NativeCall& call) {
  std::string line;
  for (int i = 0; i < call.argumentCount(); ++i) {
    std::string text;
    if (!call.textArgument(i, text)) return false;
    if (i > 0) line += ' ';
    line += text;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return true;
}

struct ActiveScript::NativeEntry {
  std::string name;
  NativeFunction function;  // empty for a class's constructor
};

struct ActiveScript::Impl {
  Impl(ScriptContext& owner, JSObject* made) : context(owner), global(owner.jsContext(), made) {}

  ScriptContext& context;
  JS::PersistentRooted<JSObject*> global;
  // The engine's functions point at these; they never move and live as long as the global can
  // run code.
  std::vector<std::unique_ptr<NativeEntry>> natives;
  // By the name each was compiled under.
  std::vector<std::pair<std::string, CountedLoops>> countedScripts;
};

// The owner is kept so that execute can check that the script is run by the ActiveScript that
// compiled it. The context is a plain reference and must still exist when the CompiledScript is
// destroyed, because the destructor detaches from it.
struct CompiledScript::Impl {
  Impl(const ActiveScript& madeBy, ScriptContext& madeOn, JSScript* made)
      : owner(madeBy), context(madeOn), script(madeOn.jsContext(), made) {}

  const ActiveScript& owner;
  ScriptContext& context;
  JS::PersistentRooted<JSScript*> script;
};

// The attach here is matched by the detach in the destructor, one pair for each compiled script in
// addition to the pair of the ActiveScript itself.
CompiledScript::CompiledScript(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->context.attachScript();
}

CompiledScript::~CompiledScript() { impl_->context.detachScript(); }

ActiveScript::ActiveScript() {
  ScriptContext* context = ScriptContext::current();
  if (context == nullptr) throw std::runtime_error("no script context on this thread");
  JSContext* cx = context->jsContext();
  JS::RealmOptions options;
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (global == nullptr) throw std::runtime_error("cannot make a script global");
  {
    // The standard classes are set up in the current realm, so the new global's realm has to be
    // entered first. The inner scope leaves it again before the rest of the constructor.
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) {
      // The context outlives this failed attempt, so the exception is cleared rather than left
      // pending for whatever uses the context next.
      JS_ClearPendingException(cx);
      throw std::runtime_error("cannot set up a script global");
    }
  }
  impl_ = std::make_unique<Impl>(*context, global);
  // Attached last: a constructor that throws gets no destructor call, so attaching any earlier
  // could leave an attach without its detach.
  context->attachScript();
}

ActiveScript::~ActiveScript() { impl_->context.detachScript(); }

ScriptContext& ActiveScript::context() const { return impl_->context; }

JSObject* ActiveScript::global() const { return impl_->global; }

// The entry must be read first, because the engine keeps the callee and the return value in the
// same slot and setting the return value overwrites the callee. C++ exceptions are caught here
// since they must not unwind through engine frames. A native that returns false then ends in one
// of two ways: a recorded failure, or no pending exception, terminates the run; a pending engine
// exception alone goes to the script, which may catch it.
bool ActiveScript::callNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* entry = static_cast<const NativeEntry*>(
      js::GetFunctionNativeReserved(&args.callee(), kEntrySlot).toPrivate());
  ScriptContext* context = ScriptContext::current();
  assert(context != nullptr);
  // Nothing acts for a script that has been stopped; a native that was waiting when the stop came
  // ends the run as soon as it returns, whether or not the engine checks for interrupts again.
  if (context->stopRequested()) return false;
  args.rval().setUndefined();
  NativeCall call(entry->name, cx, argc, vp);
  bool done = false;
  try {
    done = entry->function(call);
  } catch (const std::exception& e) {
    done = call.fail(entry->name + ": " + e.what());
  } catch (...) {
    done = call.fail(entry->name + ": unexpected failure");
  }
  if (context->stopRequested()) return false;
  if (done) return true;
  if (call.failure_ || !JS_IsExceptionPending(cx)) {
    // Returning false with no exception pending ends the run past any catch or finally.
    JS_ClearPendingException(cx);
    context->terminate(errorAtCaller(cx, call.failure_.value_or(entry->name + " failed")));
  }
  return false;
}

// Creates the object for "new Name(...)" and ignores the arguments. The engine takes the prototype
// from the constructor being called, which is how the object gets the methods that defineClass put
// there. A call without new raises an ordinary script error that the script can catch, unlike a
// native's fail.
bool ActiveScript::constructObject(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.isConstructing()) {
    const auto* entry = static_cast<const NativeEntry*>(
        js::GetFunctionNativeReserved(&args.callee(), kEntrySlot).toPrivate());
    JS_ReportErrorASCII(cx, "%s must be called with new", entry->name.c_str());
    return false;
  }
  JSObject* made = JS_NewObjectForConstructor(cx, &kHostObjectClass, args);
  if (made == nullptr) return false;
  args.rval().setObject(*made);
  return true;
}

JSObject* ActiveScript::newNativeFunction(const std::string& name, unsigned declaredArguments,
                                          NativeFunction function) {
  JSContext* cx = impl_->context.jsContext();
  impl_->natives.push_back(std::make_unique<NativeEntry>(NativeEntry{name, std::move(function)}));
  // Read from the stored entry because function itself has just been moved from. An empty function
  // marks a class's constructor.
  const bool isConstructor = !impl_->natives.back()->function;
  JSFunction* made = js::NewFunctionWithReserved(
      cx, isConstructor ? constructObject : callNative, declaredArguments,
      isConstructor ? JSFUN_CONSTRUCTOR : 0, name.c_str());
  if (made == nullptr) return nullptr;
  JSObject* object = JS_GetFunctionObject(made);
  // The slot holds a raw pointer that the collector does not follow; the entry's lifetime rests on
  // natives alone, which is why entries are not removed from it here even when a later step fails.
  js::SetFunctionNativeReserved(object, kEntrySlot, JS::PrivateValue(impl_->natives.back().get()));
  return object;
}

void ActiveScript::defineFunction(const std::string& name, unsigned declaredArguments,
                                  NativeFunction function) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  JS::RootedObject made(cx, newNativeFunction(name, declaredArguments, std::move(function)));
  // Attribute 0 leaves the property out of enumeration but still writable, so a script can replace
  // a host function by assigning to its name.
  if (made == nullptr || !JS_DefineProperty(cx, impl_->global, name.c_str(), made, 0)) {
    JS_ClearPendingException(cx);
    throw std::runtime_error("cannot define the function " + name);
  }
}

void ActiveScript::defineObject(const std::string& name, std::vector<NativeMethod> methods) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  JS::RootedObject object(cx, JS_NewPlainObject(cx));
  // The object is put on the global only after its methods are in place, so a failure leaves no
  // partly filled object under the name.
  if (object == nullptr || !defineMethods(object, methods) ||
      !JS_DefineProperty(cx, impl_->global, name.c_str(), object, 0)) {
    JS_ClearPendingException(cx);
    throw std::runtime_error("cannot define the object " + name);
  }
}

void ActiveScript::defineClass(const std::string& name, std::vector<NativeMethod> methods) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  // Shared by both failure paths: clears the engine's exception, which the C++ exception replaces,
  // and throws. It does not return, so the code after a call to it can count on its condition.
  auto refuse = [&] {
    JS_ClearPendingException(cx);
    throw std::runtime_error("cannot define the class " + name);
  };
  // The null function is what makes newNativeFunction build a constructor served by
  // constructObject instead of a callable native.
  JS::RootedObject constructor(cx, newNativeFunction(name, 0, nullptr));
  JS::RootedObject prototype(cx, JS_NewPlainObject(cx));
  if (constructor == nullptr || prototype == nullptr ||
      !JS_LinkConstructorAndPrototype(cx, constructor, prototype)) {
    refuse();
  }
  if (!defineMethods(prototype, methods) ||
      !JS_DefineProperty(cx, impl_->global, name.c_str(), constructor, 0)) {
    refuse();
  }
}

// Moves each function out of methods, so the list cannot be used for a second object. It stops at
// the first failure with the earlier methods already defined; both callers then throw before
// publishing the target.
bool ActiveScript::defineMethods(JSObject* target, std::vector<NativeMethod>& methods) {
  JSContext* cx = impl_->context.jsContext();
  JS::RootedObject object(cx, target);  // rooted before anything here can collect
  for (NativeMethod& method : methods) {
    JS::RootedObject made(
        cx, newNativeFunction(method.name, method.declaredArguments, std::move(method.function)));
    if (made == nullptr || !JS_DefineProperty(cx, object, method.name.c_str(), made, 0)) {
      return false;
    }
  }
  return true;
}

bool ActiveScript::defineLoopCounter(const std::string& name) {
  JSContext* cx = impl_->context.jsContext();
  bool defined = false;
  if (!JS_HasOwnProperty(cx, impl_->global, name.c_str(), &defined)) return false;
  if (defined) return true;
  JS::RootedObject made(cx, newNativeFunction(name, 0, [this](NativeCall&) {
                          return impl_->context.countLoopIteration();
                        }));
  // Neither writable nor configurable: a script cannot replace it to escape its limit.
  return made != nullptr && JS_DefineProperty(cx, impl_->global, name.c_str(), made,
                                              JSPROP_READONLY | JSPROP_PERMANENT);
}

ScriptErrorReporter ActiveScript::placing(const ScriptErrorReporter& reporter) const {
  if (!reporter || impl_->countedScripts.empty()) return reporter;
  return [this, &reporter](const ScriptError& error) {
    for (const auto& [file, counted] : impl_->countedScripts) {
      if (file == error.file) return reporter(counted.placeInScript(error));
    }
    reporter(error);
  };
}

RunStatus ActiveScript::load(std::string_view scriptText, const ScriptErrorReporter& reporter,
                             std::chrono::milliseconds budget, Loops loops) {
  std::unique_ptr<CompiledScript> script = compile(scriptText, "script", reporter, loops);
  return script != nullptr ? execute(*script, reporter, budget) : RunStatus::kScriptError;
}

namespace {

JSScript* compileChars(JSContext* cx, std::u16string_view chars, const char* fileName) {
  JS::SourceText<char16_t> source;
  JS::CompileOptions options(cx);
  options.setFileAndLine(fileName, 1);
  if (!source.init(cx, chars.data(), chars.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  return JS::Compile(cx, options, source);
}

}  // namespace

std::unique_ptr<CompiledScript> ActiveScript::compile(std::string_view scriptText,
                                                      const char* fileName,
                                                      const ScriptErrorReporter& reporter,
                                                      Loops loops) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  // Compiling runs no script code, so no budget; the run classifies a syntax error.
  ScriptContext::Run run(impl_->context, ScriptContext::kNoTimeLimit);
  const std::u16string chars = widenLatin1(scriptText);
  // The script as written first, so that a syntax error is reported at its own place.
  JS::RootedScript script(cx, compileChars(cx, chars, fileName));
  if (script != nullptr && loops == Loops::kCounted) {
    const std::string counter = CountedLoops::unusedName(chars);
    std::optional<CountedLoops> counted = CountedLoops::rewrite(cx, impl_->global, chars, counter);
    script = counted.has_value() && defineLoopCounter(counter)
                 ? compileChars(cx, counted->text(), fileName)
                 : nullptr;
    if (script != nullptr) {
      std::erase_if(impl_->countedScripts,
                    [&](const auto& entry) { return entry.first == fileName; });
      impl_->countedScripts.emplace_back(fileName, std::move(*counted));
    }
  }
  if (script == nullptr) {
    run.finish(false, reporter);
    return nullptr;
  }
  return std::unique_ptr<CompiledScript>(
      new CompiledScript(std::make_unique<CompiledScript::Impl>(*this, impl_->context, script)));
}

RunStatus ActiveScript::execute(const CompiledScript& script, const ScriptErrorReporter& reporter,
                                std::chrono::milliseconds budget) {
  assert(&script.impl_->owner == this);
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  ScriptContext::Run run(impl_->context, budget);
  JS::RootedScript code(cx, script.impl_->script);
  JS::RootedValue ignored(cx);
  return run.finish(JS_ExecuteScript(cx, code, &ignored), placing(reporter));
}

namespace {

// Calls the global function `name` with the arguments within the run: kNotString when it
// returned (value holds what it returned), else the outcome that ended the call.
ActiveScript::CallOutcome callGlobal(JSContext* cx, JS::HandleObject global,
                                     ScriptContext::Run& run, const std::string& name,
                                     const std::vector<ScriptValue>& arguments,
                                     const ScriptErrorReporter& reporter,
                                     JS::MutableHandleValue value) {
  using CallOutcome = ActiveScript::CallOutcome;
  // The look-up is under the run's budget too: a script may have made the name a getter.
  JS::RootedValue function(cx);
  // False means that the look-up itself threw or was stopped. A name that simply does not exist
  // succeeds with undefined and is caught by the callable test below, which returns
  // kMissingFunction without using the reporter.
  if (!JS_GetProperty(cx, global, name.c_str(), &function)) {
    return outcomeOf(run.finish(false, reporter));
  }
  if (!function.isObject() || !JS::IsCallable(&function.toObject())) {
    return CallOutcome::kMissingFunction;
  }
  JS::RootedValueVector args(cx);
  JS::RootedValue made(cx);
  // The vector roots the values converted so far while later ones allocate. One made serves for
  // all of them, since append stores a copy of the value.
  for (const ScriptValue& argument : arguments) {
    if (!toEngineValue(cx, global, argument, &made) || !args.append(made)) {
      return outcomeOf(run.finish(false, reporter));
    }
  }
  // The global is passed as the function's this. A finished call becomes kNotString whatever it
  // returned, and the caller looks at the value itself.
  const RunStatus status =
      run.finish(JS::Call(cx, global, function, JS::HandleValueArray(args), value), reporter);
  return status == RunStatus::kCompleted ? CallOutcome::kNotString : outcomeOf(status);
}

}  // namespace

ActiveScript::CallOutcome ActiveScript::callFunction(const std::string& name,
                                                     const std::string& argument,
                                                     std::string& result,
                                                     const ScriptErrorReporter& reporter,
                                                     std::chrono::milliseconds budget) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  ScriptContext::Run run(impl_->context, budget);
  JS::RootedValue value(cx);
  const ScriptErrorReporter placed = placing(reporter);
  const CallOutcome outcome =
      callGlobal(cx, impl_->global, run, name, {ScriptValue::text(argument)}, placed, &value);
  if (outcome != CallOutcome::kNotString) return outcome;
  if (!value.isString()) return CallOutcome::kNotString;
  JS::RootedString answer(cx, value.toString());
  if (!narrowToLatin1(cx, answer, result)) return outcomeOf(run.finish(false, placed));
  return CallOutcome::kString;
}

ActiveScript::CallOutcome ActiveScript::callFunction(const std::string& name,
                                                     const std::vector<ScriptValue>& arguments,
                                                     const ScriptErrorReporter& reporter,
                                                     std::chrono::milliseconds budget,
                                                     int64_t loopLimit) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  ScriptContext::Run run(impl_->context, budget, loopLimit);
  JS::RootedValue ignored(cx);
  return callGlobal(cx, impl_->global, run, name, arguments, placing(reporter), &ignored);
}

}  // namespace platform
