// FieldList, the named values through which messages export and import their fields, and the
// helpers every filler and reader of one uses.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/GenericValue.h"
#include "runtime/HVNString.h"
#include "runtime/OVException.h"
#include "runtime/TLookupList.h"

// Keys compare without regard to letter case; pairs stay in insertion order.
using FieldList = TLookupList<NoCaseHVNString, GenericValue>;

// The key every filled field list begins with, holding the message's type number.
inline constexpr char kMessageTypeKey[] = "MessageType";

struct Field {
  const char* key;
  GenericValue value;
};

// A key made of a fixed text, a number and a fixed text ("Image" 2 "" gives "Image2").
HVNString numberedKey(const HVNString& before, int32_t k, const char* after = "");

// Inserts through the list's refusing insert; false (and nothing added) when the key is there.
bool tryInsertField(FieldList& list, const HVNString& key, const GenericValue& value);

// Inserts the fields in order and stops at the first key the list already holds; returns how
// many went in.
int insertFields(FieldList& list, std::initializer_list<Field> fields);

// The fillers' rule: `sofar` (the count of the fields added before, or -1) plus these fields,
// or -1 when `sofar` is already a failure or a key is refused. The pairs added stay.
int appendFields(int sofar, FieldList& list, std::initializer_list<Field> fields);

// The fillers' rule for a part that fills by code of its own: `sofar` plus what fill() adds,
// or -1 when either failed; fill does not run after a failure, so the parts keep their order.
template <typename Fill>
int appendFilled(int sofar, Fill fill) {
  if (sofar < 0) return -1;
  const int added = fill();
  return added < 0 ? -1 : sofar + added;
}

// The value of the first of the keys that the list holds, or null.
GenericValue* findField(FieldList& list, std::initializer_list<const char*> keys);
// As findField; throws OVException when none of the keys is there.
GenericValue& requireField(FieldList& list, std::initializer_list<const char*> keys);
// Sets target to the text of the first present key; leaves it when none is there.
void takeTextField(FieldList& list, std::initializer_list<const char*> keys, HVNString& target);

// Runs a reader of a field list: its result, or -1 when it throws (a required key missing, a
// value that does not convert). Fields set before the failure keep their new values.
template <typename Read>
int readFields(Read read) {
  try {
    return read();
  } catch (const OVException&) {
    return -1;
  }
}
