// Reading message fields from XML elements.
#include "messaging/XmlFields.h"

#include <strings.h>

#include <cctype>

#include "runtime/NumberText.h"

// Turns XML attributes and child elements into message field values; the take functions test for
// the attribute first, so that an absent one leaves the target's old value standing.
int32_t readNumberAttribute(const AdvXMLParser::Element& element, const char* name) {
  return atoiSaturating(element.getAttribute(name).c_str());
}

bool takeTextAttribute(const AdvXMLParser::Element& element, const char* name, HVNString& target) {
  if (!element.hasAttribute(name)) return false;
  target = element.getAttribute(name);
  return true;
}

bool takeNumberAttribute(const AdvXMLParser::Element& element, const char* name, int32_t& target) {
  if (!element.hasAttribute(name)) return false;
  target = readNumberAttribute(element, name);
  return true;
}

uint32_t readUnsignedAttribute(const AdvXMLParser::Element& element, const char* name) {
  const HVNString text = element.getAttribute(name);
  const char* at = text.c_str();
  while (isspace(static_cast<unsigned char>(*at))) ++at;
  // A "-1" becomes 4294967295 here, the same 32 bits read as unsigned.
  if (*at == '-') return static_cast<uint32_t>(atoiSaturating(at));
  if (*at == '+') ++at;
  uint64_t value = 0;
  // Stopping once value has passed UINT32_MAX keeps the 64-bit sum from overflowing, however many
  // digits follow.
  for (; isdigit(static_cast<unsigned char>(*at)) && value <= UINT32_MAX; ++at) {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
  }
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Apart from "true" only the first character decides: "10" and "-0" are true, "0" and "+1" false.
bool parseBool(const HVNString& text) {
  const char first = text[0];
  return strcasecmp(text.c_str(), "true") == 0 || first == '-' || (first >= '1' && first <= '9');
}

AdvXMLParser::Element* findProps(AdvXMLParser::Element* message) {
  return message != nullptr ? message->getElement("props") : AdvXMLParser::Element::null();
}
