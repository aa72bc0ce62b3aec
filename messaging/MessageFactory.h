// MessageFactory: new messages from a type number, wire bytes, a content element or a client's
// "message" document.
#pragma once

#include <cstdint>

class OVMessage;

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

// Holds no state, so one instance may serve any number of threads. Every operation gives a new
// message holding one reference, owned by the caller, or null for anything it does not build:
// an unknown type, name or "type" text, input the message fails to read, memory running out.
// Nothing is logged and no exception gets out; each caller decides what a null means.
class MessageFactory {
 public:
  virtual ~MessageFactory() = default;

  // A content definition element, by its exact name: the types the type table marks as read
  // by the factory ("trigger" is not one of them).
  virtual OVMessage* createFromXML(AdvXMLParser::Element* element) const;
  // The binary form of a peer's packet: the class of its leading type number reads the bytes.
  virtual OVMessage* createFromBuffer(const uint8_t* bytes, int32_t length) const;
  // A fresh message of the type number, for the types the type table marks as created by number.
  virtual OVMessage* create(int32_t type) const;
  // The root of a client "message" document: its "type" attribute, compared as exact text,
  // picks login, increment points, poll response or question response, filled from "props".
  virtual OVMessage* createFromProps(AdvXMLParser::Element* message) const;
};
