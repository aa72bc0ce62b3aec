// PollResponseMessage: a user's vote in a poll.
#pragma once

#include "messaging/MessageClass.h"
#include "messaging/ResponseParts.h"

class PollResponseMessage : public WireMessage<PollResponseMessage>,
                            public ChosenAnswer,
                            public PointsClaim {
 public:
  PollResponseMessage() : WireMessage(kPollResponse) {}

  void set(int32_t pollId, int8_t answer, int32_t points);
  int32_t getItemID() const override { return itemId_; }

  int toFieldList(FieldList& list) override;
  // "PollID" required; "Points" optional; the answer from "PollResult", else "PollResponse".
  int fromFieldList(FieldList& list) override;
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  void fromProps(AdvXMLParser::Element* message) override;

  // "414": poll id, answer, points.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.itemId_);
    v.int8(m.answer_);
    v.int32(m.points_);
  }
};
