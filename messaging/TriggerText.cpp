// The trigger text builder.
#include "messaging/TriggerText.h"

namespace {

HVNString decimal(int32_t value) {
  HVNString text;
  text.format("%d", value);
  return text;
}

// An absent number gives an empty text, while a present 0 gives "0".
HVNString optionalDecimal(std::optional<int32_t> value) {
  return value.has_value() ? decimal(*value) : HVNString();
}

// Escapes the name itself but expects the value already escaped; a raw quote in the value would
// end the attribute early.
void addElement(HVNString& out, const HVNString& name, const HVNString& escapedValue,
                const char* close = "\"/>") {
  out += "<field n=\"";
  out += name.escapeXml();
  out += "\" v=\"";
  out += escapedValue;
  out += close;
}

}  // namespace

void TriggerFields::addText(const HVNString& name, const HVNString& value) {
  addElement(text_, name, value.escapeXml());
}

void TriggerFields::addSpacedText(const HVNString& name, const HVNString& value) {
  addElement(text_, name, value.escapeXml(), "\" />");
}

void TriggerFields::addNumber(const HVNString& name, int32_t value) {
  // Decimal digits and a minus sign need no escaping.
  addElement(text_, name, decimal(value));
}

HVNString makeTrigger(std::optional<int32_t> duration, std::optional<int32_t> typeId,
                      std::optional<int32_t> itemId, const TriggerFields& fields) {
  HVNString text("<trigger alias=\"\" starttime=\"\" duration=\"");
  text += optionalDecimal(duration);
  text += "\" typeID=\"";
  text += optionalDecimal(typeId);
  text += "\" itemID=\"";
  text += optionalDecimal(itemId);
  text += "\"><fields>";
  // The fields are finished markup whose names and values were escaped when added; escaping again
  // here would turn the elements into plain text.
  text += fields.text();
  text += "</fields></trigger>";
  return text;
}
