// Helpers of the message tests: byte strings in hex and the signature of a binary description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/OVMessage.h"
#include "messaging/WireFormat.h"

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
