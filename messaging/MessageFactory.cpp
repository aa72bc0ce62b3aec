// MessageFactory: the type table's constructors behind the four outside forms of a message.
#include "messaging/MessageFactory.h"

#include <memory>
#include <string_view>

#include "messaging/MessageTypes.h"
#include "messaging/OVMessage.h"
#include "messaging/WireFormat.h"
#include "runtime/XmlDocument.h"

namespace {

// A message being built: released unless it is handed to the caller, so that neither a failed
// read nor an exception leaks it.
using Building = MessagePtr;

// The "type" texts of the client document and the types they stand for.
struct ClientType {
  std::string_view text;
  OVMessage::MessageType type;
};
constexpr ClientType kClientTypes[] = {
    {"101", OVMessage::kLogin},
    {"102", OVMessage::kIncrementPoints},
    {"103", OVMessage::kPollResponse},
    {"104", OVMessage::kQuestionResponse},
};

std::string_view view(const HVNString& text) { return {text.c_str(), text.length()}; }

// build's message, or null when it throws: a peer's input must never unwind into its caller.
template <typename Build>
OVMessage* guarded(Build build) noexcept {
  try {
    return build().release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

OVMessage* MessageFactory::createFromXML(AdvXMLParser::Element* element) const {
  return guarded([&] {
    Building message;
    if (element == nullptr) return message;
    const HVNString name = element->getName();
    for (const MessageTypeInfo* row = messageTypesBegin(); row != messageTypesEnd(); ++row) {
      if (row->readByFactory && view(name) == row->xmlName) {
        message.reset(create(row->number));
        break;
      }
    }
    if (message != nullptr && message->fromXML(element) < 0) message.reset();
    return message;
  });
}

OVMessage* MessageFactory::createFromBuffer(const uint8_t* bytes, int32_t length) const {
  return guarded([&] {
    Building message;
    if (bytes == nullptr) return message;
    message.reset(create(readMessageType(bytes, length)));
    if (message != nullptr && message->read(bytes, length) < 0) message.reset();
    return message;
  });
}

OVMessage* MessageFactory::create(int32_t type) const {
  return guarded([&] {
    const MessageTypeInfo* row = findMessageType(type);
    const bool built = row != nullptr && row->createdByNumber && row->construct != nullptr;
    return Building(built ? row->construct() : nullptr);
  });
}

OVMessage* MessageFactory::createFromProps(AdvXMLParser::Element* message) const {
  return guarded([&] {
    Building built;
    if (message == nullptr) return built;
    const HVNString type = message->getAttribute("type");
    for (const ClientType& client : kClientTypes) {
      if (view(type) == client.text) {
        built.reset(create(client.type));
        break;
      }
    }
    // Reading props cannot fail: what is missing keeps the constructor's value.
    if (built != nullptr) built->fromProps(message);
    return built;
  });
}
