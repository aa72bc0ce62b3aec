// Reading message fields from XML elements: numbers, flags and the client document's props.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"

// The attribute read with atoi semantics (saturating): 0 when absent or not numeric.
int32_t readNumberAttribute(const AdvXMLParser::Element& element, const char* name);

// True for "true" in any letter case and for a text beginning with "-" or a digit 1 to 9.
bool parseBool(const HVNString& text);

// The first "props" child of a client "message" element; the null element when there is none.
AdvXMLParser::Element* findProps(AdvXMLParser::Element* message);
