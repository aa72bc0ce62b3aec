// ConfigReporter: where configuration parsing sends its warnings.
#pragma once

#include "runtime/HVNString.h"

// Parsers take an optional reporter; without one their warnings are dropped. A warning never
// stops a parse: what cannot be read is skipped and the rest is read as usual.
class ConfigReporter {
 public:
  virtual ~ConfigReporter() = default;
  // Called on the parsing thread, once per warning, with the finished text.
  virtual void report(const HVNString& text) = 0;
};
