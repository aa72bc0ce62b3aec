// xmlEscapeOf: what one character becomes in the texts and attribute values of the XML the server
// writes; the one rule of HVNString::escapeXml and the XML writer.
#pragma once

// The control characters that XML 1.0 forbids: all below a blank but TAB, LF and CR.
inline bool isForbiddenInXml(char c) {
  return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The five special characters become their entities. TAB, LF and CR become character references,
// so that a parser gives them back (in an attribute it would turn them into blanks) and a record
// stays on its line; the other control characters, which XML 1.0 forbids, become "?". So a
// document stays well formed whatever a viewer's text holds. Null: the character stands as it is.
inline const char* xmlEscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\'':
      return "&apos;";
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return isForbiddenInXml(c) ? "?" : nullptr;
  }
}
