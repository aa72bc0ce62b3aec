// LoginMessage and UpdateIdentityMessage: field lists and the client's login document.
#include "messaging/LoginMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/NumberText.h"

// Fills a login from explicit arguments, a field list or the client's XML document. The XML path
// gathers the attributes and hands them to set, while the field list path changes the score and
// the block only when their entries are found. Both field list readers leave the common part to
// readIdentityFields and differ in what follows it.
void LoginMessage::set(const HVNString& username, const HVNString& city, const HVNString& state,
                       const HVNString& email, const HVNString& producerId, const HVNString& guid,
                       const HVNString& zipCode, const HVNString& birthDate,
                       const HVNString& gender, const HVNString& userData, int32_t startScore,
                       int32_t blockId) {
  username_ = username;
  city_ = city;
  state_ = state;
  email_ = email;
  producerId_ = producerId;
  guid_ = guid;
  zipCode_ = zipCode;
  birthDate_ = birthDate;
  gender_ = gender[0];
  userData_ = userData;
  startScore_ = startScore;
  // A virtual call, so an override of setBlock takes effect here, unlike in fromFieldList, which
  // writes blockId_ directly.
  setBlock(blockId);
}

int LoginMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    readIdentityFields(list);
    // Without this entry the score keeps its earlier value, 0 on a new message.
    if (GenericValue* score = findField(list, {"startscore"})) {
      startScore_ = atoiSaturating(score->asString());
    }
    if (GenericValue* block = findField(list, {"blockId"})) {
      blockId_ = atoiSaturating(block->asString());
    }
    // The result is 1 however many of the optional entries were found.
    return 1;
  });
}

void LoginMessage::fromProps(AdvXMLParser::Element* message) {
  const AdvXMLParser::Element& props = *findProps(message);
  // "ui1" is both the client's guid and, read as a number, the score it starts with.
  const HVNString ui1 = props.getAttribute("ui1");
  set(props.getAttribute("username"), props.getAttribute("city"), props.getAttribute("state"),
      props.getAttribute("email"), props.getAttribute("producerid"), ui1,
      props.getAttribute("zipcode"), props.getAttribute("birthdate"), props.getAttribute("gender"),
      props.getAttribute("host"), atoiSaturating(ui1.c_str()), readNumberAttribute(props, "block"));
}

int UpdateIdentityMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    readIdentityFields(list);
    return 1;
  });
}
