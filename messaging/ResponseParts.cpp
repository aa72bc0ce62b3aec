// Reading the shared answer and points pieces from a client's props.
#include "messaging/ResponseParts.h"

#include "messaging/XmlFields.h"

void PointsClaim::readPointsProps(const AdvXMLParser::Element& props, bool withTime) {
  points_ = readNumberAttribute(props, "points");
  if (withTime) time_ = readNumberAttribute(props, "time");
}

void ChosenAnswer::readAnswerProps(const AdvXMLParser::Element& props) {
  itemId_ = readNumberAttribute(props, "id");
  answer_ = static_cast<int8_t>(readNumberAttribute(props, "answer"));
}
