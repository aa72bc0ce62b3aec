// QuestionResponseMessage: a user's answer to a question.
#pragma once

#include "messaging/MessageClass.h"
#include "messaging/ResponseParts.h"

class QuestionResponseMessage : public WireMessage<QuestionResponseMessage>,
                                public ChosenAnswer,
                                public PointsClaim {
 public:
  QuestionResponseMessage() : WireMessage(kQuestionResponse) {}

  void set(int32_t questionId, int8_t answer, int32_t points, int32_t time);
  int32_t getItemID() const override { return itemId_; }

  // Clients send short packets: the fields that are there are read, the rest keep their values,
  // and the message is still a response (2, the type's bytes, when not all fields fit).
  int32_t read(const uint8_t* buffer, int32_t length) override;

  int toFieldList(FieldList&) override { return -1; }
  // Each field from its key or the key with a "1" appended; id and answer required.
  int fromFieldList(FieldList& list) override;
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  void fromProps(AdvXMLParser::Element* message) override;

  // "4144": question id, answer, points, time.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.itemId_);
    v.int8(m.answer_);
    v.int32(m.points_);
    v.int32(m.time_);
  }
};
