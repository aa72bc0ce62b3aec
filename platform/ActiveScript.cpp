// ActiveScript on SpiderMonkey: a global per script, compile and run, call by name.
#include "platform/ActiveScript.h"

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <stdexcept>

namespace platform {
namespace {

constexpr JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

ActiveScript::CallOutcome outcomeOf(RunStatus status) {
  switch (status) {
    case RunStatus::kTimedOut:
      return ActiveScript::CallOutcome::kTimedOut;
    case RunStatus::kAborted:
      return ActiveScript::CallOutcome::kAborted;
    case RunStatus::kCompleted:
    case RunStatus::kScriptError:
      break;
  }
  return ActiveScript::CallOutcome::kScriptError;
}

}  // namespace

struct ActiveScript::Impl {
  Impl(ScriptContext& owner, JSObject* made) : context(owner), global(owner.jsContext(), made) {}

  ScriptContext& context;
  JS::PersistentRooted<JSObject*> global;
};

ActiveScript::ActiveScript() {
  ScriptContext* context = ScriptContext::current();
  if (context == nullptr) throw std::runtime_error("no script context on this thread");
  JSContext* cx = context->jsContext();
  JS::RealmOptions options;
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (global == nullptr) throw std::runtime_error("cannot make a script global");
  {
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) {
      JS_ClearPendingException(cx);
      throw std::runtime_error("cannot set up a script global");
    }
  }
  impl_ = std::make_unique<Impl>(*context, global);
  context->attachScript();
}

ActiveScript::~ActiveScript() { impl_->context.detachScript(); }

ScriptContext& ActiveScript::context() const { return impl_->context; }

JSObject* ActiveScript::global() const { return impl_->global; }

RunStatus ActiveScript::load(std::string_view scriptText, const ScriptErrorReporter& reporter,
                             std::chrono::milliseconds budget) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  ScriptContext::Run run(impl_->context, budget);
  // Latin-1 bytes are the first 256 code points, so widening each byte is the conversion.
  std::u16string chars(scriptText.size(), u'\0');
  for (size_t i = 0; i < scriptText.size(); ++i) {
    chars[i] = static_cast<unsigned char>(scriptText[i]);
  }
  JS::SourceText<char16_t> source;
  JS::CompileOptions options(cx);
  options.setFileAndLine("script", 1);
  bool ok = source.init(cx, chars.data(), chars.size(), JS::SourceOwnership::Borrowed);
  JS::RootedScript script(cx, ok ? JS::Compile(cx, options, source) : nullptr);
  JS::RootedValue ignored(cx);
  ok = script != nullptr && JS_ExecuteScript(cx, script, &ignored);
  return run.finish(ok, reporter);
}

ActiveScript::CallOutcome ActiveScript::callFunction(const std::string& name,
                                                     const std::string& argument,
                                                     std::string& result,
                                                     const ScriptErrorReporter& reporter,
                                                     std::chrono::milliseconds budget) {
  JSContext* cx = impl_->context.jsContext();
  JSAutoRealm realm(cx, impl_->global);
  // The look-up is under the budget too: a script may have made the name a getter.
  ScriptContext::Run run(impl_->context, budget);
  JS::RootedValue function(cx);
  if (!JS_GetProperty(cx, impl_->global, name.c_str(), &function)) {
    return outcomeOf(run.finish(false, reporter));
  }
  if (!function.isObject() || !JS::IsCallable(&function.toObject())) {
    return CallOutcome::kMissingFunction;
  }
  JS::RootedValueArray<1> args(cx);
  JSString* text = JS_NewStringCopyN(cx, argument.data(), argument.size());
  if (text == nullptr) return outcomeOf(run.finish(false, reporter));
  args[0].setString(text);
  JS::RootedValue value(cx);
  RunStatus status = run.finish(JS::Call(cx, impl_->global, function, args, &value), reporter);
  if (status != RunStatus::kCompleted) return outcomeOf(status);
  if (!value.isString()) return CallOutcome::kNotString;
  // Through the characters rather than the engine's Latin-1 encoder, which keeps only the low byte
  // of a character past 0xFF; as the Windows conversion did, those become '?'. By length, so that
  // a NUL inside the result survives.
  JSString* answer = value.toString();
  std::u16string chars(JS_GetStringLength(answer), u'\0');
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(chars.data(), chars.size()), answer)) {
    return outcomeOf(run.finish(false, reporter));
  }
  result.assign(chars.size(), '\0');
  for (size_t i = 0; i < chars.size(); ++i) {
    result[i] = chars[i] <= 0xFF ? static_cast<char>(chars[i]) : '?';
  }
  return CallOutcome::kString;
}

}  // namespace platform
