// TextMessage: a text block shown to viewers for a duration.
#pragma once

#include <cstdint>

#include "messaging/ContentItemMessage.h"

class TextMessage : public WireMessage<TextMessage, ContentItemMessage> {
 public:
  TextMessage() : WireMessage(kText) {}

  const HVNString& getText() const { return text_; }
  int32_t getDuration() const { return duration_; }

  int toFieldList(FieldList& list) override;
  // The content part, then "text" and "duration" when present.
  int fromXML(AdvXMLParser::Element* element) override;
  // "text" and "duration" before the content part.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  HVNString toATVEFTrigger() override;

  // "s4" after the content part.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.text_);
    v.int32(m.duration_);
  }

 private:
  HVNString text_;
  int32_t duration_ = 0;
};
