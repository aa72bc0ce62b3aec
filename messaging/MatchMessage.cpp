// MatchMessage: its field list and XML.
#include "messaging/MatchMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Element;

// Converts a match to a field list and to and from XML, leaving the shared content part to
// ContentItemMessage each time. The field list spreads the items over numbered keys, while the XML
// nests one element per item. Rewards go into the field list and are read from XML, but are not
// written to it. The methods carry a running count that includes the base class's share.
int MatchMessage::toFieldList(FieldList& list) {
  int sofar = appendFields(ContentItemMessage::toFieldList(list), list,
                           {{"Text", text_.c_str()},
                            {"ID", getItemID()},
                            {"Duration", duration_},
                            {"ItemCount", items_.count()}});
  // Keys are numbered from 1, so the second item's left number is stored under the key made from
  // "LeftNum" and 2.
  int32_t k = 1;
  for (TList<MatchItem>::ConstIterator it(items_); !it.isDone(); it.Step(), ++k) {
    const MatchItem& item = it.iterator();
    sofar = appendFields(sofar, list,
                         {{numberedKey("LeftNum", k).c_str(), int32_t{item.leftNumber}},
                          {numberedKey("RightNum", k).c_str(), int32_t{item.rightNumber}},
                          {numberedKey("LeftImage", k).c_str(), item.leftImage.c_str()},
                          {numberedKey("RightImage", k).c_str(), item.rightImage.c_str()},
                          {numberedKey("LeftText", k).c_str(), item.leftText.c_str()},
                          {numberedKey("RightText", k).c_str(), item.rightText.c_str()}});
  }
  // The calls run from the inside out: points, then response texts, then finishFieldList with the
  // total.
  return finishFieldList(appendResponseFields(appendPointFields(sofar, list), list), list);
}

int MatchMessage::fromXML(Element* element) {
  int read = ContentItemMessage::fromXML(element);
  // A failure in the base part ends the read before any field of this class has changed.
  if (read < 0) return read;
  read += takeTextAttribute(*element, "text", text_);
  read += takeNumberAttribute(*element, "duration", duration_);
  Element* items = element->getElement("items");
  // The rate is not used; its presence marks a list meant to be read.
  if (items->hasAttribute("rate")) {
    items_ = TList<MatchItem>();
    for (Element* item : items->elements()) {
      // Both numbers are narrowed to the eight bits they have on the wire, so only -128 to 127
      // survive: 200 would become -56.
      items_.append({static_cast<int8_t>(readNumberAttribute(*item, "left_number")),
                     static_cast<int8_t>(readNumberAttribute(*item, "right_number")),
                     item->getAttribute("left_image"), item->getAttribute("right_image"),
                     item->getAttribute("left_text"), item->getAttribute("right_text")});
      // Counts one per item element, however many of its attributes were present.
      ++read;
    }
  }
  return read + readRewardsXml(*element);
}

int MatchMessage::fillXMLElement(Element* element) {
  element->setAttribute("text", text_);
  element->setAttribute("duration", duration_);
  Element* items = element->addElement("items");
  for (TList<MatchItem>::ConstIterator it(items_); !it.isDone(); it.Step()) {
    const MatchItem& match = it.iterator();
    Element* item = items->addElement("item");
    // int8_t is usually a character type, so widening it makes the attribute's value a plain
    // number.
    item->setAttribute("left_number", int32_t{match.leftNumber});
    item->setAttribute("right_number", int32_t{match.rightNumber});
    item->setAttribute("left_image", match.leftImage);
    item->setAttribute("right_image", match.rightImage);
    item->setAttribute("left_text", match.leftText);
    item->setAttribute("right_text", match.rightText);
  }
  // The 3 stands for the text, the duration and the items element. With two items the result is 5
  // plus the base class's count, whose part is filled last.
  return 3 + items_.count() + ContentItemMessage::fillXMLElement(element);
}
