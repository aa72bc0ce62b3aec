// Fuzz target: a client's "message" document, parsed, through MessageFactory::createFromProps.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = fuzz::parseDocument(data, size);
  if (document == nullptr) return 0;
  const MessageFactory factory;
  fuzz::MessagePtr message(factory.createFromProps(document->getRoot()));
  if (message != nullptr) fuzz::exercise(factory, *message);
  return 0;
}
