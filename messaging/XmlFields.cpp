// Reading message fields from XML elements.
#include "messaging/XmlFields.h"

#include <strings.h>

#include "runtime/NumberText.h"

int32_t readNumberAttribute(const AdvXMLParser::Element& element, const char* name) {
  return atoiSaturating(element.getAttribute(name).c_str());
}

bool parseBool(const HVNString& text) {
  const char first = text[0];
  return strcasecmp(text.c_str(), "true") == 0 || first == '-' || (first >= '1' && first <= '9');
}

AdvXMLParser::Element* findProps(AdvXMLParser::Element* message) {
  return message != nullptr ? message->getElement("props") : AdvXMLParser::Element::null();
}
