// Tests of HVNString and NoCaseHVNString.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/HVNString.h"

namespace {

// The text, and that the kept length agrees with it.
void expectText(const HVNString& s, const char* text) {
  EXPECT_STREQ(s.c_str(), text);
  // EXPECT_STREQ stops at the first NUL, so a kept length that disagrees with the text would slip
  // through it. Comparing with strlen catches that.
  EXPECT_EQ(s.length(), std::strlen(text)) << text;
}

}  // namespace

// Capacity counts the terminating NUL: "hello" needs 5 + 1 = 6, and HVNString(10) gives 11. A
// negative size counts as zero and leaves 1, as do empty and null texts. The default constructor
// reserves 33, which is room for 32 characters.
TEST(HVNString, ConstructorsSizeTheirBuffers) {
  struct Case {
    HVNString s;
    const char* text;
    uint32_t capacity;
  } cases[] = {
      {HVNString(), "", 33},
      {HVNString(10), "", 11},
      {HVNString(-5), "", 1},
      {HVNString("hello"), "hello", 6},
      {HVNString(""), "", 1},
      {HVNString(nullptr), "", 1},
      {HVNString("abcdef", 3), "abc", 4},
      {HVNString("ab", 5), "ab", 6},  // stops at the NUL, room for count characters
      {HVNString("abc", 0), "", 1},
  };
  for (const Case& c : cases) {
    expectText(c.s, c.text);
    EXPECT_EQ(c.s.capacity(), c.capacity) << c.text;
  }
}

// The array has no NUL, so the constructor may not call strlen or look for a terminator past
// count; a fourth byte would lie outside the array.
TEST(HVNString, TextWithCountIsReadNoFurtherThanCount) {
  const char unterminated[3] = {'x', 'y', 'z'};
  expectText(HVNString(unterminated, 3), "xyz");
}

TEST(HVNString, CopiesShareTheBuffer) {
  HVNString s("shared");
  HVNString copy(s);
  HVNString assigned;
  assigned = s;
  // EXPECT_EQ on two char pointers compares addresses, not texts, so this passes only if the copy
  // uses the very same buffer.
  EXPECT_EQ(copy.c_str(), s.c_str());
  EXPECT_EQ(assigned.c_str(), s.c_str());
  {
    // Two of the four owners let go here: last is destroyed at the closing brace and s moves to
    // another buffer. The two left must still keep the old one alive.
    HVNString last(s);
    s = HVNString("other");
  }
  expectText(copy, "shared");  // the buffer outlives the string it came from
  expectText(assigned, "shared");
}

TEST(HVNString, SelfAssignmentKeepsText) {
  HVNString s("alone");
  const HVNString& same = s;
  // Source and target are one object and the sole owner of its buffer. An assignment that released
  // the old buffer before taking hold of the new one would free the text it is about to keep.
  s = same;
  expectText(s, "alone");
}

// An index equal to the length is valid and yields the terminator, so for "ab" the last index
// allowed here is 2.
TEST(HVNString, IndexReachesTheTerminatingNul) {
  HVNString s("ab");
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[1], 'b');
  EXPECT_EQ(s[2], '\0');
}

// Copies share a buffer until one of them is changed. Each case starts from a shared buffer and
// changes the copy by another route, so a mutating method that forgets to detach first shows up as
// a changed original.
TEST(HVNString, ChangingACopyLeavesTheOriginal) {
  struct Case {
    const char* name;
    std::function<void(HVNString&)> change;
    const char* changed;
  } cases[] = {
      {"append", [](HVNString& s) { s += "!"; }, "original!"},
      {"format", [](HVNString& s) { s.format("%d", 42); }, "42"},
      {"substring", [](HVNString& s) { s.substr(0, 4) = "X"; }, "Xinal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVNString original("original");
    const char* originalText = original.c_str();
    HVNString copy(original);
    c.change(copy);
    expectText(copy, c.changed);
    expectText(original, "original");
    // The changed copy is the one that moves to a new buffer. The original stays where it was, so
    // a pointer taken from its c_str() before the change remains usable.
    EXPECT_EQ(original.c_str(), originalText);
  }
}

TEST(HVNString, AppendsAndConcatenates) {
  HVNString s("ab");
  s += HVNString("cd");
  s += "";
  expectText(s, "abcd");
  HVNString a("left");
  const HVNString sum = a + "right";
  expectText(sum, "leftright");
  expectText(a, "left");
}

// The source is the text being extended. A loop that copied until the source's NUL would overwrite
// that NUL with its first character and never find the end, so the length has to be fixed before
// writing.
TEST(HVNString, AppendingToItselfDoublesTheText) {
  HVNString alone("ab");
  alone += alone;
  expectText(alone, "abab");
  HVNString shared("xyz");
  HVNString other(shared);
  // These are two objects with one buffer, so a check for self-append by object address would not
  // notice the overlap.
  shared += other;  // same buffer on both sides
  expectText(shared, "xyzxyz");
  expectText(other, "xyz");
}

// Each growth step makes the capacity 2 * capacity + 1: 33, 67, 135. A text of 66 characters needs
// 67 bytes and fits after one step; 67 characters need 68 and force a second step to 135.
TEST(HVNString, FormatDoublesTheCapacityUntilTheTextFits) {
  struct Case {
    size_t length;
    uint32_t capacity;
  } cases[] = {
      {0, 33},  {32, 33},  // capacity - 1 characters fit without growing
      {33, 67}, {66, 67}, {67, 135}, {100, 135},
  };
  for (const Case& c : cases) {
    const std::string text(c.length, 'q');
    HVNString s;
    s.format("%s", text.c_str());
    expectText(s, text.c_str());
    EXPECT_EQ(s.capacity(), c.capacity) << c.length;
  }
}

TEST(HVNString, FormatReplacesTheWholeText) {
  HVNString s("a long text that was here before");
  s.format("%s=%d", "n", -7);
  expectText(s, "n=-7");
  s.format("%s", "");
  expectText(s, "");
}

// The formatted output of "a%cbc" is four characters long, but the text ends at the NUL after "a".
// The kept length must therefore be 1, not the count the formatter reports.
TEST(HVNString, AFormattedNulEndsTheText) {
  HVNString s;
  s.format("%c", 0);
  expectText(s, "");
  s.format("a%cbc", 0);
  expectText(s, "a");
}

TEST(HVNString, FormatMayReadItsOwnText) {
  HVNString s("hello");
  // The argument points into the buffer that receives the result, so writing the output straight
  // over it would destroy the input while it is being read.
  s.format("%s!", s.c_str());
  expectText(s, "hello!");
  // Growing while reading the old text: the old buffer must stay alive until the end.
  const std::string forty(40, 'w');
  HVNString big(forty.c_str());
  // The constructor left room for 40 characters and the result has 80, so this call has to grow
  // while both arguments still point into the old buffer.
  big.format("%s%s", big.c_str(), big.c_str());
  expectText(big, (forty + forty).c_str());
}

TEST(HVNString, Compares) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
    int noCaseSign;
  } cases[] = {
      {"abc", "abc", 0, 0}, {"abc", "abd", -1, -1}, {"abc", "ab", 1, 1},
      {"", "a", -1, -1},    {"Name", "NAME", 1, 0}, {"\xe9", "a", 1, 1},  // bytes unsigned
      {"_", "A", 1, -1},  // letters compare as lower case, which sorts them after '_'
  };
  // Only the sign of compare() is checked, so its magnitude may be anything. For "_" against "A"
  // the sign flips with the class: '_' (0x5F) is above 'A' (0x41) but below 'a' (0x61).
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(HVNString(c.a).compare(c.b)), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(sign(NoCaseHVNString(c.a).compare(c.b)), c.noCaseSign) << c.a << " " << c.b;
  }
}

// Equality is not symmetric between the two classes: the left operand's own comparison is used.
// Swapping the operands can change the answer, which matters wherever the two kinds are mixed.
TEST(HVNString, LeftOperandDecidesEquality) {
  const NoCaseHVNString noCase("Name");
  const HVNString exact("NAME");
  EXPECT_TRUE(noCase == exact);
  EXPECT_FALSE(noCase != exact);
  EXPECT_FALSE(exact == noCase);
  EXPECT_TRUE(exact != noCase);
  // Through a base reference the comparison still ignores case.
  const HVNString& base = noCase;
  EXPECT_TRUE(base == exact);
}

TEST(HVNString, NoCaseKeysMatchInLookupLists) {
  const std::vector<NoCaseHVNString> keys = {"Content-Type", "Content-Length", "Host"};
  // std::find evaluates element == value, so the case-ignoring key stands on the left and decides.
  // With plain HVNString keys the same search would miss.
  const auto hit = std::find(keys.begin(), keys.end(), HVNString("content-length"));
  ASSERT_NE(hit, keys.end());
  EXPECT_STREQ(hit->c_str(), "Content-Length");
  EXPECT_EQ(std::find(keys.begin(), keys.end(), HVNString("Accept")), keys.end());
}

TEST(HVNString, NoCaseSharesTheBufferOfItsSource) {
  const HVNString source("Shared");
  const NoCaseHVNString noCase(source);
  EXPECT_EQ(noCase.c_str(), source.c_str());
}

// Both start and expected count from the beginning of the haystack: looking for "b" in "abcb" from
// 2 gives 3, not an offset relative to start.
struct FindCase {
  const char* haystack;
  const char* needle;
  uint32_t start;
  uint32_t expected;
};

TEST(HVNString, Finds) {
  const FindCase cases[] = {
      {"abcb", "b", 0, 1},
      {"abcb", "b", 2, 3},
      {"abcb", "b", 4, HVNString::kNotFound},
      {"abcb", "cb", 0, 2},
      {"abcb", "B", 0, HVNString::kNotFound},
      {"abc", "abcd", 0, HVNString::kNotFound},
      {"abc", "", 1, 1},
      {"abc", "a", 9, HVNString::kNotFound},  // start beyond the text
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(HVNString(c.haystack).find(c.needle, c.start), c.expected)
        << c.haystack << " / " << c.needle << " @" << c.start;
  }
  // The marker is the largest uint32_t, so it must be tested for before a result is used as a
  // position or added to.
  EXPECT_EQ(HVNString::kNotFound, 0xFFFFFFFFu);
}

TEST(HVNString, NoCaseFinds) {
  const FindCase cases[] = {
      {"", "", 0, HVNString::kNotFound},  // an empty text never matches
      {"x", "", 0, 0},
      {"abc", "", 3, HVNString::kNotFound},  // nor does the empty rest of a text
      {"abc", "", 1, 1},
      {"xABc", "bC", 0, 2},
      {"aaB", "AB", 0, 1},  // a partial match at 0 must not hide the match at 1
      {"abcb", "B", 2, 3},
      {"abc", "abcd", 0, HVNString::kNotFound},
      {"abc", "a", 9, HVNString::kNotFound},
  };
  for (const FindCase& c : cases) {
    const NoCaseHVNString haystack(c.haystack);
    // The base reference makes the call depend on dynamic dispatch: if the override stopped
    // matching the base signature, the case-sensitive search would run and "bC" in "xABc" would no
    // longer be found at 2.
    const HVNString& base = haystack;  // found through the virtual call
    EXPECT_EQ(base.find(c.needle, c.start), c.expected)
        << c.haystack << " / " << c.needle << " @" << c.start;
  }
}

// A count that runs past the end is cut to what is left: from position 4 of "abcdef", 9 becomes 2
// and gives "ef". A position equal to the length is allowed and gives an empty text.
TEST(HVNString, SubstringCopiesTheRange) {
  struct Case {
    uint32_t position;
    uint32_t count;
    const char* expected;
  } cases[] = {
      {2, 3, "cde"}, {0, 6, "abcdef"}, {0, 0, ""}, {6, 0, ""}, {4, 9, "ef"},  // clipped to the text
  };
  HVNString s("abcdef");
  const HVNString& constant = s;
  for (const Case& c : cases) {
    const HVNString part = s.substr(c.position, c.count);
    expectText(part, c.expected);
    // The const string takes the same cases, so reading a range gives the same text whether or not
    // the string could be assigned through.
    expectText(constant.substr(c.position, c.count), c.expected);
  }
  expectText(s, "abcdef");
}

// The result gets a buffer of at least the default 33, even when the text shrinks to nothing. A
// longer one is sized from the text instead of by doubling: 40 characters end with 42, not 67.
TEST(HVNString, SubstringAssignmentReplacesTheRange) {
  struct Case {
    const char* text;
    uint32_t position;
    uint32_t count;
    const char* replacement;
    const char* expected;
    uint32_t capacity;
  } cases[] = {
      {"abcd", 1, 2, "XYZ", "aXYZd", 33},
      {"abcd", 2, 0, "--", "ab--cd", 33},  // insertion
      {"abcd", 0, 4, "", "", 33},          // deletion
      {"abcd", 4, 0, "e", "abcde", 33},
      {"abcd", 0, 4, "0123456789012345678901234567890123456789",
       "0123456789012345678901234567890123456789", 42},
  };
  for (const Case& c : cases) {
    HVNString s(c.text);
    // The value returned by substr() refers back to s, so assigning to that temporary rewrites s
    // itself. A count of 0 inserts and an empty replacement deletes.
    s.substr(c.position, c.count) = c.replacement;
    expectText(s, c.expected);
    EXPECT_EQ(s.capacity(), c.capacity) << c.expected;
  }
}

TEST(HVNString, SubstringAssignmentMayReadItsOwnString) {
  HVNString s("abc");
  // The "a" is replaced by the whole "abc" and the rest "bc" follows, giving "abcbc". The
  // replacement must be read as it was before the change.
  s.substr(0, 1) = s;
  expectText(s, "abcbc");
  HVNString t("0123");
  // Both sides have the proxy type, so a compiler-generated copy assignment would only redirect
  // the temporary and leave "0123". Here "23" has to replace "01".
  t.substr(0, 2) = t.substr(2, 2);  // replaces text, does not copy the proxy
  expectText(t, "2323");
}

TEST(HVNString, EscapesXml) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"it's > that", "it&apos;s &gt; that"},
      {"&amp;", "&amp;amp;"},  // an entity already there is escaped once more
      {"plain text", "plain text"},
      {"", ""},
      // The same rule as the XML writer's: other bytes stand, controls do not.
      {"\xc3\xa9\x01", "\xc3\xa9?"},
      {"tab\tline\r\n", "tab&#9;line&#13;&#10;"},
  };
  for (const Case& c : cases) {
    const HVNString s(c.text);
    expectText(s.escapeXml(), c.escaped);
    expectText(s, c.text);
  }
}

// Every copy and assignment changes the owner count of one buffer from four threads at once. If a
// count were lost, the buffer could be freed while still in use, or never freed.
TEST(HVNString, CopiesFromManyThreadsShareSafely) {
  const HVNString shared("text read by every thread");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        HVNString copy(shared);
        HVNString assigned;
        assigned = copy;
        EXPECT_EQ(assigned.c_str(), shared.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  expectText(shared, "text read by every thread");
}

// Every way of making an empty text without room ends in one buffer that nothing may write: under
// ThreadSanitizer, a write to it from one of these threads fails the test.
TEST(HVNString, EmptyTextsWithoutRoomShareOneBufferThatIsNeverWritten) {
  // The temporary is gone after this statement; the pointer stays good for comparison because the
  // shared empty buffer does not belong to any one string.
  const char* const shared = HVNString("").c_str();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 5000; ++i) {
        HVNString formatted(0);
        // An empty result needs no room, so formatting must leave the shared buffer alone and not
        // even store a terminator in it.
        formatted.format("%s", "");
        const HVNString made[] = {HVNString(""),
                                  HVNString(nullptr),
                                  HVNString(0),
                                  HVNString(-1),
                                  HVNString("abc", 0),
                                  HVNString("").escapeXml(),
                                  HVNString("abc").substr(1, 0),
                                  formatted};
        for (const HVNString& s : made) {
          // A failed ASSERT returns from this lambda only, ending one thread's loop while the
          // others carry on to the join.
          ASSERT_EQ(s.c_str(), shared);
          expectText(s, "");
          ASSERT_EQ(s.capacity(), 1u);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  HVNString grown("");
  // Capacity 1 holds nothing but the NUL, so the append has to move to a buffer of its own. The
  // next check would show an "x" written into the shared one.
  grown += HVNString("x");
  expectText(grown, "x");
  expectText(HVNString(""), "");
}
