// Splitting texts at a delimiter.
#include "runtime/Tokenizer.h"

#include <cstring>

Tokenizer::Tokenizer(const char* text, char delimiter) {
  const char* start = text != nullptr ? text : "";
  for (;;) {
    const char* end = std::strchr(start, delimiter);
    // strchr finds the terminating NUL for a NUL delimiter, which is no delimiter inside a text.
    if (end == nullptr || *end == '\0') {
      tokens_.emplace_back(start);
      return;
    }
    tokens_.emplace_back(start, end);
    start = end + 1;
  }
}

const char* Tokenizer::getToken(int i) const {
  if (i < 0 || i >= count()) return "no tokens";
  return tokens_[i].c_str();
}

int Tokenizer::count() const { return static_cast<int>(tokens_.size()); }
