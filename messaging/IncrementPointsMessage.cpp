// IncrementPointsMessage: field lists and the client's props.
#include "messaging/IncrementPointsMessage.h"

#include "messaging/XmlFields.h"

void IncrementPointsMessage::set(int32_t points, int32_t time) {
  points_ = points;
  time_ = time;
}

int IncrementPointsMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    // The points are stored before the time is looked at, so a time that does not convert gives -1
    // with the new points already in place.
    points_ = requireField(list, {"Points"}).asLong();
    GenericValue* time = findField(list, {"Time"});
    time_ = time != nullptr ? time->asLong() : 0;
    // The result is 2 even without "Time".
    return 2;
  });
}

void IncrementPointsMessage::fromProps(AdvXMLParser::Element* message) {
  readPointsProps(*findProps(message), true);
}
