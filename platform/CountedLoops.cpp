// CountedLoops: finding a script's loops with the engine's parser, inserting the counter calls,
// and mapping places back.
#include "platform/CountedLoops.h"

#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

constexpr JSClass kParserGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Our own script, run in the parser's global: the body of every loop of the source, as five
// numbers each (1 when the body is a block, then its start line and column and its end line and
// column: lines from 1, columns from 0, the end just past the body).
constexpr char kLoopFinder[] = R"((function (source) {
  var loops = {ForStatement: 1, ForInStatement: 1, ForOfStatement: 1, WhileStatement: 1,
               DoWhileStatement: 1};
  var bodies = [];
  var pending = [Reflect.parse(source, {loc: true})];
  while (pending.length > 0) {
    var node = pending.pop();
    if (node === null || typeof node !== "object") continue;
    if (loops.hasOwnProperty(node.type)) {
      var at = node.body.loc;
      bodies.push(node.body.type === "BlockStatement" ? 1 : 0, at.start.line, at.start.column,
                  at.end.line, at.end.column);
    }
    for (var key in node) if (key !== "loc") pending.push(node[key]);
  }
  return bodies;
}))";

struct LoopBody {
  bool isBlock;
  int startLine, startColumn, endLine, endColumn;
};

// The loop bodies as the finder reports them; false with the engine's exception pending.
bool findLoopBodies(JSContext* cx, std::u16string_view script, std::vector<LoopBody>& bodies) {
  JS::CompileOptions options(cx);
  options.setFileAndLine("loop finder", 1);
  JS::SourceText<mozilla::Utf8Unit> finderSource;
  JS::RootedValue finder(cx);
  if (!finderSource.init(cx, kLoopFinder, std::strlen(kLoopFinder),
                         JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, options, finderSource, &finder)) {
    return false;
  }
  JS::RootedValueArray<1> arguments(cx);
  JSString* text = JS_NewUCStringCopyN(cx, script.data(), script.size());
  if (text == nullptr) return false;
  arguments[0].setString(text);
  JS::RootedValue found(cx);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  if (!JS::Call(cx, global, finder, arguments, &found) || !found.isObject()) return false;
  JS::RootedObject numbers(cx, &found.toObject());
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, numbers, &length)) return false;
  JS::RootedValue element(cx);
  int32_t values[5];
  for (uint32_t i = 0; i + 5 <= length; i += 5) {
    for (uint32_t j = 0; j < 5; ++j) {
      if (!JS_GetElement(cx, numbers, i + j, &element) || !JS::ToInt32(cx, element, &values[j])) {
        return false;
      }
    }
    bodies.push_back({values[0] != 0, values[1], values[2], values[3], values[4]});
  }
  return true;
}

// The offset of each line's start, as the language ends lines.
std::vector<size_t> lineStarts(std::u16string_view text) {
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    if (c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029') starts.push_back(i + 1);
  }
  return starts;
}

}  // namespace

std::optional<CountedLoops> CountedLoops::rewrite(JSContext* cx, JSObject* compartmentOf,
                                                  std::u16string_view script,
                                                  const std::string& counter) {
  // In the compartment of the script's global, so that an exception left pending is its own.
  JS::RealmOptions realmOptions;
  realmOptions.creationOptions().setExistingCompartment(compartmentOf);
  JS::RootedObject global(cx);
  global =
      JS_NewGlobalObject(cx, &kParserGlobalClass, nullptr, JS::FireOnNewGlobalHook, realmOptions);
  if (global == nullptr) return std::nullopt;
  std::vector<LoopBody> bodies;
  {
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx) || !JS_InitReflectParse(cx, global) ||
        !findLoopBodies(cx, script, bodies)) {
      return std::nullopt;
    }
  }
  const std::vector<size_t> starts = lineStarts(script);
  auto offsetOf = [&](int line, int column) {
    const size_t index =
        static_cast<size_t>(std::clamp(line, 1, static_cast<int>(starts.size())) - 1);
    return std::min(script.size(), starts[index] + static_cast<size_t>(std::max(column, 0)));
  };
  struct Placed {
    size_t offset;
    int line;
    std::string text;
  };
  const std::string call = counter + "();";
  std::vector<Placed> placed;
  for (const LoopBody& body : bodies) {
    if (body.isBlock) {
      // Just inside the block's "{".
      placed.push_back({offsetOf(body.startLine, body.startColumn) + 1, body.startLine, call});
    } else {
      placed.push_back({offsetOf(body.startLine, body.startColumn), body.startLine, "{" + call});
      placed.push_back({offsetOf(body.endLine, body.endColumn), body.endLine, "}"});
    }
  }
  // Two insertions at one place are both closing braces, so their order does not matter.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
  CountedLoops counted;
  counted.text_.reserve(script.size() + placed.size() * call.size());
  size_t copied = 0;
  int shiftLine = 0;
  int shift = 0;  // what has been inserted on shiftLine so far
  for (const Placed& insertion : placed) {
    counted.text_.append(script.substr(copied, insertion.offset - copied));
    copied = insertion.offset;
    if (insertion.line != shiftLine) {
      shiftLine = insertion.line;
      shift = 0;
    }
    const int column = static_cast<int>(insertion.offset - starts[insertion.line - 1]);
    const int length = static_cast<int>(insertion.text.size());
    counted.insertions_.push_back({insertion.line, column + shift, length});
    shift += length;
    counted.text_.append(insertion.text.begin(), insertion.text.end());
  }
  counted.text_.append(script.substr(copied));
  return counted;
}

std::string CountedLoops::unusedName(std::u16string_view script) {
  for (int n = 0;; ++n) {
    const std::string name = "__loops" + std::to_string(n);
    const std::u16string wide(name.begin(), name.end());
    if (script.find(wide) == std::u16string_view::npos) return name;
  }
}

ScriptError CountedLoops::placeInScript(ScriptError error) const {
  if (error.line <= 0 || error.column <= 0) return error;
  const int at = error.column - 1;
  int before = 0;  // inserted on the line before the place
  for (const Insertion& insertion : insertions_) {
    if (insertion.line != error.line || at < insertion.rewrittenColumn) continue;
    if (at < insertion.rewrittenColumn + insertion.length) {
      error.column = insertion.rewrittenColumn - before + 1;
      return error;
    }
    before += insertion.length;
  }
  error.column = at - before + 1;
  return error;
}

}  // namespace platform
