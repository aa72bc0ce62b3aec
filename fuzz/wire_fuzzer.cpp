// Fuzz target: a peer's binary packet through MessageFactory::createFromBuffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets are far below 2 GiB; the factory takes a 32-bit length.
  if (size > INT32_MAX) return 0;
  const MessageFactory factory;
  // An empty input still gets a real, empty buffer (libFuzzer may pass null).
  const std::vector<uint8_t> bytes(data, data + size);
  fuzz::MessagePtr message(factory.createFromBuffer(bytes.data(), static_cast<int32_t>(size)));
  if (message != nullptr) fuzz::exercise(factory, *message);
  return 0;
}
