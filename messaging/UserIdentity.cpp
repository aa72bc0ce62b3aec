// Reading the identity fields from a field list.
#include "messaging/UserIdentity.h"

// Fills the identity from a field list, looking up each key separately, so the order of fields in
// the list does not matter.
void UserIdentity::readIdentityFields(FieldList& list) {
  takeTextField(list, {"name", "username", "screenname"}, username_);
  takeTextField(list, {"city"}, city_);
  takeTextField(list, {"state"}, state_);
  takeTextField(list, {"email"}, email_);
  GenericValue* gender = findField(list, {"gender"});
  // The letter is kept as sent, without a case change: "female" gives 'f'.
  gender_ = gender != nullptr ? gender->asString()[0] : 'X';
  takeTextField(list, {"zipcode"}, zipCode_);
  takeTextField(list, {"birthdate"}, birthDate_);
  takeTextField(list, {"producerid"}, producerId_);
  takeTextField(list, {"guid"}, guid_);
  takeTextField(list, {"userdata"}, userData_);
}
