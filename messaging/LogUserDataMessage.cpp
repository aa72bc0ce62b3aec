// LogUserDataMessage: reading its field list.
#include "messaging/LogUserDataMessage.h"

// Reads both required entries inside readFields, whose callback reports 2, one per entry.
int LogUserDataMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    header_ = requireField(list, {"Header"}).asString()[0];
    logString_ = requireField(list, {"LogString"}).asString();
    return 2;
  });
}
