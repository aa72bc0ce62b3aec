// The helpers of field-list fillers and readers.
#include "messaging/FieldList.h"

HVNString numberedKey(const HVNString& before, int32_t k, const char* after) {
  HVNString key;
  // The texts are passed as arguments and not as the format, so a percent sign in them stays
  // literal. "medium_", 2 and "_cid" give "medium_2_cid".
  key.format("%s%d%s", before.c_str(), k, after);
  return key;
}

bool tryInsertField(FieldList& list, const HVNString& key, const GenericValue& value) {
  try {
    list.insert(NoCaseHVNString(key), value);
    // Only OVException counts as a refusal; other exceptions pass through to the caller.
    return true;
  } catch (const OVException&) {
    return false;
  }
}

int insertFields(FieldList& list, std::initializer_list<Field> fields) {
  int added = 0;
  for (const Field& field : fields) {
    if (!tryInsertField(list, field.key, field.value)) break;
    ++added;
  }
  return added;
}

int appendFields(int sofar, FieldList& list, std::initializer_list<Field> fields) {
  if (sofar < 0) return -1;
  const int added = insertFields(list, fields);
  // Comparing the counts reveals a refusal, since insertFields stops early at one.
  return added == static_cast<int>(fields.size()) ? sofar + added : -1;
}

GenericValue* findField(FieldList& list, std::initializer_list<const char*> keys) {
  // The order of the keys given decides, not the order in the list. The pointer returned refers to
  // the value inside the list, so it must not outlive that entry.
  for (const char* key : keys) {
    const NoCaseHVNString name(key);
    if (list.contains(name)) return &list.lookup(name);
  }
  return nullptr;
}

GenericValue& requireField(FieldList& list, std::initializer_list<const char*> keys) {
  GenericValue* value = findField(list, keys);
  if (value == nullptr) throw OVException("field list: a required key is missing");
  return *value;
}

void takeTextField(FieldList& list, std::initializer_list<const char*> keys, HVNString& target) {
  if (GenericValue* value = findField(list, keys)) target = value->asString();
}
