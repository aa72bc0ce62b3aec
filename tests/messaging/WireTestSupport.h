// Helpers of the message tests: byte strings in hex, the signature of a binary description and
// the checks every binary form passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "messaging/OVMessage.h"
#include "messaging/WireFormat.h"
#include "tests/messaging/MessageTestSupport.h"

using Bytes = std::vector<uint8_t>;

// "00 08 0A" for the bytes 0, 8, 10.
inline std::string hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The complete form a client receives (serializeWithStamps into getWireSize bytes); empty when
// the message did not fill exactly that room.
inline Bytes sent(OVMessage& message) {
  Bytes bytes(static_cast<size_t>(message.getWireSize()));
  const int32_t n = message.serializeWithStamps(bytes.data(), static_cast<int32_t>(bytes.size()));
  return n == static_cast<int32_t>(bytes.size()) ? bytes : Bytes();
}

// The form without stamps, as write gives it into exactly computeWireSize - 4 bytes.
inline Bytes written(const OVMessage& message) {
  Bytes bytes(static_cast<size_t>(message.computeWireSize() - 4));
  const int32_t n = message.write(bytes.data(), static_cast<int32_t>(bytes.size()));
  return n == static_cast<int32_t>(bytes.size()) ? bytes : Bytes();
}

// The signature string of a class's own binary description (the fields after its base's).
template <typename Message>
std::string wireSignature(const Message& message) {
  WireSignature signature;
  Message::describeWire(signature, message);
  return signature.signature();
}

// A message and a fresh one of its class, for checkWireForm.
struct WireSample {
  const char* name;
  std::function<OVMessage*()> make;
  std::function<OVMessage*()> blank;
  std::string signature;  // of the class's own fields, as wireSignature spells it
  std::string spelled;    // what the class's description spells for the made message
  std::string bytes;      // sent with stamps 5 and 60; not checked when empty
};

inline void PrintTo(const WireSample& sample, std::ostream* out) { *out << sample.name; }
// The test name of a sample in a parameterised suite.
inline std::string sampleName(const testing::TestParamInfo<WireSample>& info) {
  return info.param.name;
}

template <typename Message>
WireSample wireSample(const char* name, std::function<Message*()> make, std::string signature,
                      std::string bytes = "") {
  MessagePtr probe(make());
  return {name,
          [make] { return make(); },
          [] { return new Message(); },
          std::move(signature),
          wireSignature(static_cast<const Message&>(*probe)),
          std::move(bytes)};
}

// Every room too small by any amount fails whole.
inline void expectEveryTooSmallRoomFails(const OVMessage& message) {
  for (int32_t room = 0; room < message.computeWireSize(); ++room) {
    Bytes buffer(static_cast<size_t>(room) + 1);
    EXPECT_EQ(message.writeWithStamps(buffer.data(), room), -1) << room;
  }
}

// Every cut of the bytes fails to read into a fresh message.
inline void expectEveryTruncationFails(const Bytes& bytes,
                                       const std::function<OVMessage*()>& blank) {
  for (size_t length = 0; length < bytes.size(); ++length) {
    // A copy of exactly `length` bytes, so the sanitizer sees any read past the end.
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    MessagePtr decoded(blank());
    EXPECT_EQ(decoded->read(cut.data(), static_cast<int32_t>(length)), -1) << length;
  }
}

// The shared checks of a binary form: the description spells the signature, the size is what
// is sent, every too small room fails, every truncation fails cleanly, and a fresh message
// reads the bytes (with more after them) back to the same bytes.
inline void checkWireForm(const WireSample& sample) {
  MessagePtr message(sample.make());
  EXPECT_EQ(sample.spelled, sample.signature);
  message->setStamps(5, 60);
  const Bytes all = sent(*message);
  ASSERT_FALSE(all.empty());
  if (!sample.bytes.empty()) {
    EXPECT_EQ(hex(all), sample.bytes);
  }
  expectEveryTooSmallRoomFails(*message);
  const Bytes bytes = written(*message);
  expectEveryTruncationFails(bytes, sample.blank);
  Bytes padded = bytes;
  padded.insert(padded.end(), {0xAB, 0x00, 0xCD});
  MessagePtr decoded(sample.blank());
  EXPECT_EQ(decoded->read(padded.data(), static_cast<int32_t>(padded.size())),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(hex(written(*decoded)), hex(bytes));
}

// Random bytes, mostly small values so that counts and NULs turn up often, never make a reader
// claim more than it was given.
inline void checkRandomBytes(const std::function<OVMessage*()>& blank, uint32_t seed) {
  std::mt19937 random(seed);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(random() % 96);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 3);
    MessagePtr message(blank());
    const int32_t n = message->read(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_LE(n, static_cast<int32_t>(bytes.size()));
    EXPECT_GE(n, -1);
  }
}
