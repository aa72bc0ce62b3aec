// The ATVEF trigger texts that TCP clients receive: a fields builder and the trigger around it.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/HVNString.h"

// Field elements "<field n="NAME" v="VALUE"/>", each formatted on its own and appended, so no
// text from a peer or a definition is ever used as a format.
class TriggerFields {
 public:
  // Name and value pass through HVNString::escapeXml.
  void addText(const HVNString& name, const HVNString& value);
  // As addText, closed by " />": the form in which some clients expect a field.
  void addSpacedText(const HVNString& name, const HVNString& value);
  void addNumber(const HVNString& name, int32_t value);
  // Field elements another builder made (a content item's part).
  void append(const HVNString& fields) { text_ += fields; }
  const HVNString& text() const { return text_; }

 private:
  HVNString text_;
};

// The trigger: the head "<trigger alias="" starttime="" duration=".." typeID=".." itemID="..">"
// (each of the three numbers empty when absent), "<fields>", the fields, "</fields></trigger>".
HVNString makeTrigger(std::optional<int32_t> duration, std::optional<int32_t> typeId,
                      std::optional<int32_t> itemId, const TriggerFields& fields);
