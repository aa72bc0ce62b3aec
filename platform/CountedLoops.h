// CountedLoops: a script rewritten so that every loop counts its iterations, and the way back from
// a place in the rewritten text to the same place in the script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JsEngine.h"

class JSObject;

namespace platform {

// The engine's interrupt checks come at loop heads and at function entries alike, and its
// interrupt callback is told nothing of which it is, so a limit on loops cannot be kept there.
// Instead each loop's body begins with a call of a counter function: `while (c) { x(); }` runs as
// `while (c) {n(); x(); }`, and a body that is not a block is wrapped in one. The script's loops
// are found by the engine's own parser (Reflect.parse), so the rewrite follows the language
// exactly. Code the script makes at run time (eval, Function) is not rewritten.
class CountedLoops {
 public:
  // The script (UTF-16, as the engine compiles it) with a call of `counter` at the head of every
  // loop body. Parsed in a global of its own in the compartment of compartmentOf (the global the
  // script will run in). Null, with the engine's exception pending, when the parser refuses the
  // script or the engine fails.
  static std::optional<CountedLoops> rewrite(JSContext* cx, JSObject* compartmentOf,
                                             std::u16string_view script,
                                             const std::string& counter);
  // A name of the form "__loops<n>" that the script never spells, so that none of its own names
  // can hide the counter.
  static std::string unusedName(std::u16string_view script);

  const std::u16string& text() const { return text_; }
  // An error's place (line from 1, column from 1) in the rewritten text as the place in the
  // script; a place inside an inserted call is the place the call was inserted at.
  ScriptError placeInScript(ScriptError error) const;

 private:
  struct Insertion {
    int line;             // from 1
    int rewrittenColumn;  // from 0, where the inserted text begins in the rewritten line
    int length;
  };

  std::u16string text_;
  std::vector<Insertion> insertions_;  // in text order
};

}  // namespace platform
