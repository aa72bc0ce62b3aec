// PollMessage: an opinion poll with its choices and rewards (its results and their delayed
// reveal live in PollResultsMessage.h).
#pragma once

#include <cstdint>

#include "messaging/AnswerSet.h"
#include "messaging/ContentItemMessage.h"

class PollMessage : public WireMessage<PollMessage, ContentItemMessage>, public AnswerSet {
 public:
  using PollChoice = Answer;

  PollMessage() : WireMessage(kPoll) {}

  int32_t getCorrectAnswer() const { return correctAnswer_; }
  bool getDisplayNumbers() const { return displayNumbers_ != 0; }

  // "MessageType", then the poll keys.
  int toFieldList(FieldList& list) override;
  // The content part's keys, the poll's, the choices', the rewards' and the variable fields;
  // -1 at a key the list already holds.
  int addPollFields(FieldList& list);
  // The content part, then the poll's parts, whatever the element's name.
  int fromXML(AdvXMLParser::Element* element) override;
  // The poll's attributes and children, then the content part's. The correct answer and the
  // display-numbers flag have no XML form.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  HVNString toATVEFTrigger() override;

  // "s1" then "ss" per choice, then "44444411ssss": text, choice count, the choices, duration,
  // the four points, correct answer, display numbers, is-delayed, the four response texts.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.text_);
    describeAnswers(v, m, v.count(m.answers_.count(), ListCount::k8Bits));
    v.int32(m.duration_);
    describePoints(v, m);
    v.int32(m.correctAnswer_);
    v.int8(m.displayNumbers_);
    v.int8(m.isDelayed_);
    describeResponses(v, m);
  }

 private:
  int32_t correctAnswer_ = 0;
  uint8_t displayNumbers_ = 0;
};
