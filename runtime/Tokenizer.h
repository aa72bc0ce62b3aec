// Tokenizer: splits a text at one delimiter character into owned token copies.
#pragma once

#include <string>
#include <vector>

// Every delimiter ends a token, so n delimiters give n + 1 tokens: consecutive delimiters give
// empty tokens, a leading or trailing one an empty first or last token, an empty text one empty
// token.
class Tokenizer {
 public:
  // A null text splits like an empty one.
  Tokenizer(const char* text, char delimiter);

  // Token i, valid as long as the tokenizer; "no tokens" when there is no token i.
  const char* getToken(int i) const;
  int count() const;

 private:
  std::vector<std::string> tokens_;
};
