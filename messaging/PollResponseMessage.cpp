// PollResponseMessage: field lists and the client's props.
#include "messaging/PollResponseMessage.h"

#include "messaging/XmlFields.h"

// Fills and renders one vote. set and fromFieldList store the inherited poll id, answer and points
// directly, while fromProps leaves the client's props to the readers of the inherited parts.
void PollResponseMessage::set(int32_t pollId, int8_t answer, int32_t points) {
  itemId_ = pollId;
  answer_ = answer;
  points_ = points;
}

int PollResponseMessage::toFieldList(FieldList& list) {
  return appendFields(OVMessage::toFieldList(list), list,
                      {{"PollID", GenericValue::fromLong(itemId_)},
                       {"PollResult", int32_t{answer_}},
                       {"Points", GenericValue::fromLong(points_)}});
}

int PollResponseMessage::fromFieldList(FieldList& list) {
  return readFields([&] {
    itemId_ = requireField(list, {"PollID"}).asLong();
    // Without "Points" the earlier value stays, and the result is still 3.
    if (GenericValue* points = findField(list, {"Points"})) points_ = points->asInt();
    // "PollResult" is named first, so it wins when a list holds both keys.
    answer_ = static_cast<int8_t>(requireField(list, {"PollResult", "PollResponse"}).asInt());
    return 3;
  });
}

void PollResponseMessage::fromProps(AdvXMLParser::Element* message) {
  const AdvXMLParser::Element& props = *findProps(message);
  readAnswerProps(props);
  readPointsProps(props, false);
}
