// Buffer: storage sized to the content, reading from the front, and searching within bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Buffer.h"

namespace {

// The count append returns is not checked here; a short append would show in the later comparisons
// of content or size.
Buffer& fill(Buffer& buffer, const std::string& bytes) {
  buffer.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return buffer;
}

// The length is passed explicitly because capacity equals size: there is no spare byte in which a
// terminating NUL could stand.
std::string content(const Buffer& buffer) { return std::string(buffer.at(0), buffer.size()); }

}  // namespace

TEST(BufferTest, StorageAlwaysHasTheSizeOfTheContent) {
  Buffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.append("abc", 3), 3u);
  EXPECT_EQ(buffer.append("defg", 4), 4u);
  EXPECT_EQ(buffer.size(), 7u);
  EXPECT_EQ(buffer.capacity(), 7u);
  char out[7];
  EXPECT_EQ(buffer.read(out, 7), 7u);
  EXPECT_EQ(std::string(out, 7), "abcdefg");
  EXPECT_EQ(buffer.size(), 0u);
  // Reading the last byte gives the storage back too, so an emptied buffer looks like a new one.
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(BufferTest, ReadingTakesFromTheFrontAndKeepsTheRest) {
  Buffer buffer;
  fill(buffer, "header|body");
  char out[7];
  EXPECT_EQ(buffer.read(out, 7), 7u);
  EXPECT_EQ(std::string(out, 7), "header|");
  EXPECT_EQ(content(buffer), "body");
  EXPECT_EQ(buffer.capacity(), 4u);
  // Of the 11 bytes the read took 7 and left 4; consume drops one more without copying it, which
  // leaves 3.
  EXPECT_EQ(buffer.consume(1), 1u);
  EXPECT_EQ(content(buffer), "ody");
  EXPECT_EQ(buffer.read(nullptr, 0), 0u);
  EXPECT_EQ(content(buffer), "ody");
}

TEST(BufferTest, ReadingMoreThanHeldReturnsZeroAndChangesNothing) {
  Buffer buffer;
  fill(buffer, "abc");
  // Seven x's and the NUL fill the array, so even a partial copy by the refused read would change
  // the text compared below.
  char out[8] = "xxxxxxx";
  EXPECT_EQ(buffer.read(out, 4), 0u);
  EXPECT_EQ(buffer.consume(4), 0u);
  EXPECT_EQ(std::string(out), "xxxxxxx");
  EXPECT_EQ(content(buffer), "abc");
  EXPECT_EQ(buffer.capacity(), 3u);
}

TEST(BufferTest, ManySmallAppendsKeepEveryByteInOrder) {
  Buffer buffer;
  std::string expected;
  // The pieces are 2 to 5 bytes long and add up to 23890 bytes, so the storage has to grow and
  // keep its old content thousands of times.
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i) + ",";
    fill(buffer, piece);
    expected += piece;
  }
  EXPECT_EQ(content(buffer), expected);
  EXPECT_EQ(buffer.capacity(), expected.size());
}

namespace {

// The expected value has three forms: the offset just past the match, 0 when the text is not
// found, and -1 when the search would start beyond the end of the content.
struct FindCase {
  const char* name;
  std::string content;  // appended as it is: no NUL unless it holds one
  const char* text;
  uint32_t from;
  int64_t expected;
};

// GoogleTest finds this function by the type of its argument and prints the name instead of the
// bytes of the struct.
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class BufferFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(BufferFindTest, ReturnsTheOffsetPastTheMatch) {
  const FindCase& c = GetParam();
  Buffer buffer;
  fill(buffer, c.content);
  EXPECT_EQ(buffer.find(c.text, c.from), c.expected);
}

// The status line with its line end takes 17 bytes and "A: b" four, so the blank-line marker
// starts at 21 and the body at 25, the offset find has to return.
const std::string kResponse = std::string("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody") + '\0';

INSTANTIATE_TEST_SUITE_P(
    Buffer, BufferFindTest,
    ::testing::Values(FindCase{"BlankLineGivesTheFirstBodyByte", kResponse, "\r\n\r\n", 0, 25},
                      FindCase{"SearchStartsAtFrom", "abab", "ab", 1, 4},
                      FindCase{"MissingTextGivesZero", kResponse, "Content-Length", 0, 0},
                      FindCase{"StartPastTheEndGivesMinusOne", "abc", "a", 4, -1},
                      FindCase{"StartAtTheEndFindsNothing", "abc", "a", 3, 0},
                      FindCase{"EmptyBuffer", "", "a", 0, 0},
                      FindCase{"EmptyBufferPastTheEnd", "", "a", 1, -1},
                      // Without a NUL after the content the search still ends with it.
                      FindCase{"MatchAtTheVeryEndWithoutNul", "abc", "bc", 0, 3},
                      FindCase{"PartialMatchAtTheEndWithoutNul", "abc", "cd", 0, 0},
                      // As strstr: the content ends at its first NUL.
                      FindCase{"NothingIsFoundBeyondANul", std::string("ab\0cd", 5), "cd", 0, 0},
                      FindCase{"EmptyTextMatchesAtFrom", "abc", "", 2, 2}),
    [](const ::testing::TestParamInfo<FindCase>& test) { return std::string(test.param.name); });
