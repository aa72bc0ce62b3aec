// The table of message types: every number's log name, XML element name, how the factory
// treats it and how a message of it is constructed.
#pragma once

#include <cstdint>

class OVMessage;

struct MessageTypeInfo {
  int32_t number;
  const char* logName;
  const char* xmlName;
  bool readByFactory;    // MessageFactory::createFromXML accepts the element
  bool createdByNumber;  // MessageFactory::create builds the type
  // A new message of the type with one reference; null when memory runs out, and always null for
  // the types that no class builds by number.
  OVMessage* (*construct)();
};

// The row of a type number, or null for a number the table does not list.
const MessageTypeInfo* findMessageType(int32_t type);
// Every row in number order, for lookups by element name (the factory).
const MessageTypeInfo* messageTypesBegin();
const MessageTypeInfo* messageTypesEnd();

// The log name: "unknown" for a number the table does not list.
const char* getMessageTypeName(int32_t type);
// The root element name of toXMLElement: "need-a-name-here" for a number without its own.
const char* getMessageXmlName(int32_t type);
