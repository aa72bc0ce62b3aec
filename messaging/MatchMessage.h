// MatchMessage: a matching game of numbered left and right items, with a text and the points
// and response texts of each kind of answer.
#pragma once

#include <cstdint>

#include "messaging/ContentItemMessage.h"
#include "messaging/ResponseParts.h"
#include "runtime/TList.h"

class MatchMessage : public WireMessage<MatchMessage, ContentItemMessage>, public AnswerRewards {
 public:
  struct MatchItem {
    int8_t leftNumber = 0;
    int8_t rightNumber = 0;
    HVNString leftImage;
    HVNString rightImage;
    HVNString leftText;
    HVNString rightText;
  };

  MatchMessage() : WireMessage(kMatch) {}

  const TList<MatchItem>& getItems() const { return items_; }
  const HVNString& getText() const { return text_; }
  int32_t getDuration() const { return duration_; }

  int toFieldList(FieldList& list) override;
  // The content part, "text", "duration", the items (replacing those held, and only when
  // "items" carries a "rate"), then the rewards. The element's name is not looked at.
  int fromXML(AdvXMLParser::Element* element) override;
  // No "rate" and no rewards, so a match written here reads back without items.
  int fillXMLElement(AdvXMLParser::Element* element) override;

  // "s44444ssss1": text, duration, the rewards, item count; "11ssss" per item.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.text_);
    v.int32(m.duration_);
    describeRewards(v, m);
    const int32_t items = v.count(m.items_.count(), ListCount::k8Bits);
    v.entries(m.items_, items, [](auto& fields, auto& item) {
      fields.int8(item.leftNumber);
      fields.int8(item.rightNumber);
      fields.text(item.leftImage);
      fields.text(item.rightImage);
      fields.text(item.leftText);
      fields.text(item.rightText);
    });
  }

 private:
  TList<MatchItem> items_;
  HVNString text_;
  int32_t duration_ = 0;
};
