// The binary form's primitives: pack and unpack edge cases, bounded reading, list counts.
#include <gtest/gtest.h>

#include "messaging/WireFormat.h"
#include "tests/messaging/WireTestSupport.h"

namespace {

// Exercises the layer that turns values into bytes and back. A format string drives pack and
// unpack: 1, 2 and 4 are big-endian integers of that many bytes, and s is text ending in NUL. Both
// return the number of bytes used, or -1 once a field does not fit. The reader, encoder, decoder
// and sizer tests then fix the limits for short input and list counts.
TEST(PackTest, FailsAsSoonAsAFieldDoesNotFit) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(pack("4", buffer, 3, 1), -1);
  // The first field takes 2 of the 5 bytes, and the 3 left are too few for the second.
  EXPECT_EQ(pack("24", buffer, 5, 0x0102, 7), -1);
  EXPECT_EQ(buffer[0], 1);  // the first value stays written
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(pack("", buffer, 0), 0);
}

TEST(PackTest, StringsCountTheirNul) {
  uint8_t buffer[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(pack("s", buffer, 5, HVNString("abcd")), 5);
  EXPECT_EQ(hex(Bytes(buffer, buffer + 5)), "61 62 63 64 00");
  // Four characters need five bytes with the NUL, so a buffer of four fails.
  EXPECT_EQ(pack("s", buffer, 4, HVNString("abcd")), -1);
}

TEST(PackTest, OtherCharactersAreSkippedAndTakeNoValue) {
  uint8_t buffer[4] = {};
  // The x uses up neither a byte nor an argument, so the 1 goes to the 4.
  EXPECT_EQ(pack("x4", buffer, 4, 1), 4);
  EXPECT_EQ(hex(Bytes(buffer, buffer + 4)), "00 00 00 01");
}

TEST(PackTest, ValueOfTheWrongKindFails) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(pack("s", buffer, 8, 5), -1);
  EXPECT_EQ(pack("4", buffer, 8, HVNString("x")), -1);
}

TEST(PackTest, RoundTripsThroughUnpack) {
  uint8_t buffer[32] = {};
  // The size is 1 + 2 + 4 + 3 = 10. Values too wide for their field lose the high bits: 0x1FF
  // becomes 0xFF and 0x12345 becomes 0x2345.
  const int32_t n = pack("124s", buffer, 32, 0x1FF, 0x12345, -2, HVNString("hi"));
  ASSERT_EQ(n, 10);
  uint8_t a = 0;
  uint16_t b = 0;
  int32_t c = 0;
  HVNString d;
  EXPECT_EQ(unpack("124s", buffer, n, a, b, c, d), n);
  EXPECT_EQ(a, 0xFF);
  EXPECT_EQ(b, 0x2345);
  EXPECT_EQ(c, -2);
  EXPECT_STREQ(d.c_str(), "hi");
}

TEST(UnpackTest, StringWithoutNulWithinTheLengthFails) {
  const uint8_t bytes[] = {'a', 'b', 0};
  HVNString text("kept");
  // The NUL is at index 2, outside the given length, and the target must stay untouched.
  EXPECT_EQ(unpack("s", bytes, 2, text), -1);
  EXPECT_STREQ(text.c_str(), "kept");
  EXPECT_EQ(unpack("s", bytes, 3, text), 3);
  EXPECT_STREQ(text.c_str(), "ab");
}

TEST(UnpackTest, TargetsBeforeTheFailingFieldKeepWhatWasRead) {
  const uint8_t bytes[] = {0, 7, 1, 2};
  int32_t first = 0;
  int32_t second = 99;
  // After the first field 2 bytes remain, but the second needs 4.
  EXPECT_EQ(unpack("24", bytes, 4, first, second), -1);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 99);
}

TEST(ReadMessageTypeTest, NeedsTwoBytes) {
  const uint8_t bytes[] = {0x00, 0x13};
  EXPECT_EQ(readMessageType(bytes, 2), 19);
  EXPECT_EQ(readMessageType(bytes + 1, 1), 0);
  EXPECT_EQ(readMessageType(bytes, 0), 0);
  EXPECT_EQ(readMessageType(bytes, -5), 0);
}

TEST(WireReaderTest, NegativeLengthReadsNothing) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  WireReader reader(bytes, -1);
  uint8_t b = 0;
  EXPECT_FALSE(reader.u8(b));
  EXPECT_EQ(reader.result(), -1);
}

TEST(ListCountTest, DecoderReadsTheCountAsSigned) {
  for (const auto& [byte, expected] : std::vector<std::pair<uint8_t, int32_t>>{
           {0, 0}, {1, 1}, {127, 127}, {128, 0}, {200, 0}, {255, 0}}) {
    // From 128 up the sign bit is set, so the count would be negative and is taken as 0.
    WireDecoder decoder(&byte, 1);
    EXPECT_EQ(decoder.count(0, ListCount::k8Bits), expected) << int{byte};
  }
  const uint8_t wide[] = {0x80, 0x00};
  WireDecoder decoder(wide, 2);
  EXPECT_EQ(decoder.count(0, ListCount::k16Bits), 0);
}

TEST(ListCountTest, WritersSendNoMoreThanTheReaderCanCount) {
  uint8_t buffer[2] = {};
  WireEncoder encoder(buffer, 2);
  // The count is capped at 127; cutting 300 to 8 bits would give 44 instead.
  EXPECT_EQ(encoder.count(300, ListCount::k8Bits), 127);
  EXPECT_EQ(buffer[0], 127);
  WireSizer sizer;
  // The sizer caps in the same way as the encoder, and the count itself takes 2 bytes.
  EXPECT_EQ(sizer.count(40000, ListCount::k16Bits), 32767);
  EXPECT_EQ(sizer.size(), 2);
}

}  // namespace
