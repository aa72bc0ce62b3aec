// The pieces that a user's answers and point changes share: the points (and time) a client
// claims, and the item and answer it chose.
#pragma once

#include <cstdint>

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
