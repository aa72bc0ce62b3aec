// QuestionResponseMessage: its lenient read, field lists and the client's props.
#include "messaging/QuestionResponseMessage.h"

#include "messaging/XmlFields.h"

// Holds a user's answer and fills it from direct values, a binary packet, a field list or a
// client's props, all ending in the same four inherited fields.
void QuestionResponseMessage::set(int32_t questionId, int8_t answer, int32_t points, int32_t time) {
  itemId_ = questionId;
  answer_ = answer;
  points_ = points;
  time_ = time;
}

int32_t QuestionResponseMessage::read(const uint8_t* buffer, int32_t length) {
  const int32_t n = WireMessage::read(buffer, length);
  // A 7-byte packet holds the type, id and answer but no points: the base read fails and 2 is
  // returned. Under 2 bytes the failure stands.
  return n >= 0 || length < 2 ? n : 2;
}

int QuestionResponseMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    itemId_ = requireField(list, {"QuestionID", "QuestionID1"}).asLong();
    answer_ = static_cast<int8_t>(requireField(list, {"Response", "Response1"}).asInt());
    // Without the key, the time keeps its earlier value.
    if (GenericValue* time = findField(list, {"Time", "Time1"})) time_ = time->asInt();
    if (GenericValue* points = findField(list, {"Points", "Points1"})) points_ = points->asInt();
    return 4;
  });
}

void QuestionResponseMessage::fromProps(AdvXMLParser::Element* message) {
  const AdvXMLParser::Element& props = *findProps(message);
  readAnswerProps(props);
  readPointsProps(props, true);
}
