// The pieces that a user's answers and point changes share: the points (and time) a client
// claims, and the item and answer it chose; and what a game item gives for each kind of answer.
#pragma once

#include <cstdint>

#include "messaging/FieldList.h"
#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"

// Points and response time that a client reports; the event adds them to the user's counters.
class PointsClaim {
 public:
  int32_t getPoints() const { return points_; }
  int32_t getTime() const { return time_; }

 protected:
  // "points", and "time" when the message carries one (atoi semantics, 0 when absent).
  void readPointsProps(const AdvXMLParser::Element& props, bool withTime);

  int32_t points_ = 0;
  int32_t time_ = 0;
};

// The question or poll answered and the number of the chosen answer.
class ChosenAnswer {
 public:
  int8_t getAnswer() const { return answer_; }

 protected:
  // "id" and "answer" (kept in 8 bits).
  void readAnswerProps(const AdvXMLParser::Element& props);

  int32_t itemId_ = 0;
  int8_t answer_ = 0;
};

// The points a game item gives for each kind of answer and the texts shown with them.
class AnswerRewards {
 public:
  enum AnswerKind { kCorrect, kIncorrect, kNoAnswer, kParticipation, kAnswerKinds };

  int32_t getRewardPoints(AnswerKind kind) const { return rewardPoints_[kind]; }
  const HVNString& getResponseText(AnswerKind kind) const { return responseTexts_[kind]; }

 protected:
  // The "points" and "response" children, when present, each with the attributes "correct",
  // "incorrect", "no-answer" and "participation" (0 or empty when absent); children read.
  int readRewardsXml(AdvXMLParser::Element& item);
  // "Points", "IncorrectPoints", "NoAnswerPoints", "ParticipationPoints" (appendFields' rule).
  int appendPointFields(int sofar, FieldList& list) const;
  // "RespCorrect", "RespIncorrect", "RespNoAnswer", "RespParticipation".
  int appendResponseFields(int sofar, FieldList& list) const;

  // "4444ssss": the four points, then the four texts, in the order of AnswerKind.
  template <typename V, typename Self>
  static void describeRewards(V& v, Self& m) {
    for (auto& points : m.rewardPoints_) v.int32(points);
    for (auto& text : m.responseTexts_) v.text(text);
  }

  int32_t rewardPoints_[kAnswerKinds] = {};
  HVNString responseTexts_[kAnswerKinds];
};
