// Reading the shared answer and points pieces from a client's props, and a game item's rewards.
#include "messaging/ResponseParts.h"

#include "messaging/XmlFields.h"

// Moves answers, claimed points and rewards between XML attributes, member fields and field lists.
// The props readers overwrite their fields each time, while the reward reader touches a group only
// when its child element is there. Time is read on request, so a message without one keeps its
// value.
void PointsClaim::readPointsProps(const AdvXMLParser::Element& props, bool withTime) {
  points_ = readNumberAttribute(props, "points");
  if (withTime) time_ = readNumberAttribute(props, "time");
}

void ChosenAnswer::readAnswerProps(const AdvXMLParser::Element& props) {
  itemId_ = readNumberAttribute(props, "id");
  // Only the low 8 bits survive: 200 would be kept as -56.
  answer_ = static_cast<int8_t>(readNumberAttribute(props, "answer"));
}

namespace {

// Indexed by AnswerKind, so the order here must follow the enum.
constexpr const char* kAnswerKindNames[] = {"correct", "incorrect", "no-answer", "participation"};

}  // namespace

int AnswerRewards::readRewardsXml(AdvXMLParser::Element& item) {
  int read = 0;
  const AdvXMLParser::Element& points = *item.getElement("points");
  // An absent child shows as a null element, not a null pointer; its group then keeps its values.
  if (!points.isNull()) {
    for (int kind = 0; kind < kAnswerKinds; ++kind) {
      rewardPoints_[kind] = readNumberAttribute(points, kAnswerKindNames[kind]);
    }
    // Counts the child once, not its four attributes, so the result runs from 0 to 2.
    ++read;
  }
  const AdvXMLParser::Element& responses = *item.getElement("response");
  if (!responses.isNull()) {
    for (int kind = 0; kind < kAnswerKinds; ++kind) {
      responseTexts_[kind] = responses.getAttribute(kAnswerKindNames[kind]);
    }
    ++read;
  }
  return read;
}

int AnswerRewards::appendPointFields(int sofar, FieldList& list) const {
  return appendFields(sofar, list,
                      {{"Points", rewardPoints_[kCorrect]},
                       {"IncorrectPoints", rewardPoints_[kIncorrect]},
                       {"NoAnswerPoints", rewardPoints_[kNoAnswer]},
                       {"ParticipationPoints", rewardPoints_[kParticipation]}});
}

int AnswerRewards::appendResponseFields(int sofar, FieldList& list) const {
  return appendFields(sofar, list,
                      {{"RespCorrect", responseTexts_[kCorrect].c_str()},
                       {"RespIncorrect", responseTexts_[kIncorrect].c_str()},
                       {"RespNoAnswer", responseTexts_[kNoAnswer].c_str()},
                       {"RespParticipation", responseTexts_[kParticipation].c_str()}});
}
