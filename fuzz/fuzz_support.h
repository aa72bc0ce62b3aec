// What every fuzz target does with a message it got from the factory: drive each rendering and
// check that the binary form is what it claims and reads back to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "messaging/FieldList.h"
#include "messaging/MessageFactory.h"
#include "messaging/OVMessage.h"
#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"

namespace fuzz {

using ::MessagePtr;

// The stamps that computeWireSize counts and write leaves out.
inline constexpr int32_t kStampTrailer = 4;

// A broken invariant is a crash, so that libFuzzer keeps the input.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The form without stamps; a message must fill exactly the room its size promises.
inline std::vector<uint8_t> wireOf(const OVMessage& message) {
  const int32_t size = message.computeWireSize() - kStampTrailer;
  require(size >= 2);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  require(message.write(bytes.data(), size) == size);
  return bytes;
}

inline void exercise(const MessageFactory& factory, OVMessage& message) {
  const std::vector<uint8_t> bytes = wireOf(message);
  MessagePtr again(factory.createFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size())));
  require(again != nullptr && again->getType() == message.getType());
  require(wireOf(*again) == bytes);

  HVNString text;
  message.toXMLString(text);
  message.toXMLElement();
  FieldList fields;
  message.toFieldList(fields);
  message.toATVEFTrigger();
  message.describe("fuzz");
  MessagePtr copy(message.clone());
  if (copy != nullptr) {
    std::vector<uint8_t> sent(static_cast<size_t>(copy->getWireSize()));
    require(copy->serializeWithStamps(sent.data(), static_cast<int32_t>(sent.size())) ==
            static_cast<int32_t>(sent.size()));
  }
}

// The input as one XML document, or null when it is not one.
inline std::unique_ptr<AdvXMLParser::Document> parseDocument(const uint8_t* data, size_t size) {
  try {
    return AdvXMLParser::Document::parse(reinterpret_cast<const char*>(data), size);
  } catch (const AdvXMLParser::ParsingException&) {
    return nullptr;
  }
}

}  // namespace fuzz
