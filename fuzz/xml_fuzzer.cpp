// Fuzz target: a content definition document, parsed, through MessageFactory::createFromXML.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

namespace {

// The content store hands the factory the root or one of its children.
constexpr uint32_t kChildrenTried = 8;

void tryElement(const MessageFactory& factory, AdvXMLParser::Element* element) {
  fuzz::MessagePtr message(factory.createFromXML(element));
  if (message != nullptr) fuzz::exercise(factory, *message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = fuzz::parseDocument(data, size);
  if (document == nullptr) return 0;
  const MessageFactory factory;
  AdvXMLParser::Element* root = document->getRoot();
  tryElement(factory, root);
  uint32_t tried = 0;
  for (AdvXMLParser::Element* child : root->elements()) {
    if (tried++ == kChildrenTried) break;
    tryElement(factory, child);
  }
  return 0;
}
