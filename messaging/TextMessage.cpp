// TextMessage: its field list, XML and trigger text.
#include "messaging/TextMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

// Extends the content item's field list, XML and trigger with a text and its duration. Each method
// combines its own two values with the shared content part.
int TextMessage::toFieldList(FieldList& list) {
  const int sofar = appendFields(
      ContentItemMessage::toFieldList(list), list,
      {{"Text", text_.c_str()}, {"ID", itemId_}, {"Duration", GenericValue::fromLong(duration_)}});
  return finishFieldList(sofar, list);
}

int TextMessage::fromXML(AdvXMLParser::Element* element) {
  int read = ContentItemMessage::fromXML(element);
  // A negative result is passed on before text or duration changes.
  if (read < 0) return read;
  read += takeTextAttribute(*element, "text", text_);
  read += takeNumberAttribute(*element, "duration", duration_);
  return read;
}

int TextMessage::fillXMLElement(AdvXMLParser::Element* element) {
  element->setAttribute("text", text_);
  element->setAttribute("duration", duration_);
  // The 2 stands for the two attributes set above.
  return 2 + ContentItemMessage::fillXMLElement(element);
}

HVNString TextMessage::toATVEFTrigger() {
  TriggerFields own;
  own.addSpacedText("text", text_);
  // The duration goes into the trigger's head, so only the text is added as a field.
  return makeContentTrigger(duration_, own);
}
