/*
 * Checks how Tokenizer cuts a text at a delimiter, what it answers outside the range of tokens,
 * and that its tokens do not depend on the caller's buffer.
 */
#include "runtime/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> tokensOf(const Tokenizer& tokenizer) {
  std::vector<std::string> out;
  for (int i = 0; i < tokenizer.count(); ++i) out.emplace_back(tokenizer.getToken(i));
  return out;
}

TEST(Tokenizer, EveryDelimiterEndsAToken) {
  struct Case {
    const char* text;
    char delimiter;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"a,,b,", ',', {"a", "", "b", ""}},
      {"", ',', {""}},
      {nullptr, ',', {""}},
      {",", ',', {"", ""}},
      {",a", ',', {"", "a"}},
      {"abc", ',', {"abc"}},
      {"a b,c", ' ', {"a", "b,c"}},
      {"2008-01-16 18:41:20.250", ' ', {"2008-01-16", "18:41:20.250"}},
      {"18:41:20", ':', {"18", "41", "20"}},
      {"a\0b", '\0', {"a"}},  // the end of the text is no delimiter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    const Tokenizer tokenizer(c.text, c.delimiter);
    EXPECT_EQ(tokenizer.count(), static_cast<int>(c.tokens.size()));
    EXPECT_EQ(tokensOf(tokenizer), c.tokens);
    // The count is the first index past the end, so this tests the upper bound for each case.
    EXPECT_STREQ(tokenizer.getToken(tokenizer.count()), "no tokens");
  }
}

TEST(Tokenizer, TokensOutsideTheRangeReadNoTokens) {
  const Tokenizer tokenizer("a,,b,", ',');
  EXPECT_STREQ(tokenizer.getToken(4), "no tokens");
  EXPECT_STREQ(tokenizer.getToken(1000), "no tokens");
  EXPECT_STREQ(tokenizer.getToken(-1), "no tokens");
}

TEST(Tokenizer, TokensAreOwnedCopies) {
  char text[] = "one;two";
  const Tokenizer tokenizer(text, ';');
  const char* second = tokenizer.getToken(1);
  // Index 4 is the "t" of "two", so a token that pointed into the buffer would now read "Xwo".
  text[4] = 'X';
  EXPECT_STREQ(tokenizer.getToken(0), "one");
  EXPECT_STREQ(second, "two");
  EXPECT_EQ(second, tokenizer.getToken(1));  // the same stable text each time
}

}  // namespace
