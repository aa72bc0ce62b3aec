// QuestionMessage, a trivia question with its answers and rewards, and DelayedQuestionMessage,
// the later reveal of its answer.
#pragma once

#include <cstdint>

#include "messaging/AnswerSet.h"
#include "messaging/ContentItemMessage.h"
#include "messaging/WrapperMessage.h"

class QuestionMessage : public WireMessage<QuestionMessage, ContentItemMessage>, public AnswerSet {
 public:
  using QuestionAnswer = Answer;

  QuestionMessage() : WireMessage(kQuestion) {}

  uint8_t getCorrectAnswer() const { return correctAnswer_; }

  // "MessageType", then the question-set keys.
  int toFieldList(FieldList& list) override;
  // The content part's keys, the question's (most under two names, one ending in "1"), the
  // answers', the responses' and the variable fields; -1 at a key the list already holds.
  int addQuestionSetFields(FieldList& list);
  // Reads only a "question" element (0 for any other): the content part, then the question's.
  int fromXML(AdvXMLParser::Element* element) override;
  // The question's attributes and children, then the content part's.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  HVNString toATVEFTrigger() override;

  // "s44444111ssss" then "ss" per answer: text, duration, the four points, correct answer,
  // is-delayed, answer count, the four response texts, the answers.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.text_);
    v.int32(m.duration_);
    describePoints(v, m);
    v.int8(m.correctAnswer_);
    v.int8(m.isDelayed_);
    const int32_t answers = v.count(m.answers_.count(), ListCount::k8Bits);
    describeResponses(v, m);
    describeAnswers(v, m, answers);
  }

 private:
  uint8_t correctAnswer_ = 0;
};

// Renders through its question, shared with the content store; its binary form carries the
// whole question again, while a TCP client gets only the reveal signal.
class DelayedQuestionMessage : public WrapperMessage<DelayedQuestionMessage, QuestionMessage> {
 public:
  DelayedQuestionMessage() : WrapperMessage(kDelayedQuestion) {}
  // Keeps the question and adds a reference to it.
  explicit DelayedQuestionMessage(QuestionMessage& question)
      : WrapperMessage(kDelayedQuestion, question) {}

  QuestionMessage& getQuestion() const { return inner(); }

  // "MessageType" 26, then the question's question-set keys.
  int toFieldList(FieldList& list) override;
  HVNString toATVEFTrigger() override;

  // No fields of its own after the question.
  template <typename V, typename Self>
  static void describeWire(V&, Self&) {}
};
