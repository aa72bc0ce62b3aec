// Reading message fields from XML elements: numbers, flags and the client document's props.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"

// The attribute read with atoi semantics (saturating): 0 when absent or not numeric.
int32_t readNumberAttribute(const AdvXMLParser::Element& element, const char* name);

// Set target from the attribute when the element has it (atoi semantics for a number) and
// say whether it did; an absent attribute leaves target as it was.
bool takeTextAttribute(const AdvXMLParser::Element& element, const char* name, HVNString& target);
bool takeNumberAttribute(const AdvXMLParser::Element& element, const char* name, int32_t& target);

// The attribute read as an unsigned 32-bit number (ids): saturates at UINT32_MAX; a negative
// number, as a signed writer gave it, reads as its 32-bit pattern. 0 when absent.
uint32_t readUnsignedAttribute(const AdvXMLParser::Element& element, const char* name);

// True for "true" in any letter case and for a text beginning with "-" or a digit 1 to 9.
bool parseBool(const HVNString& text);

// The first "props" child of a client "message" element; the null element when there is none.
AdvXMLParser::Element* findProps(AdvXMLParser::Element* message);
