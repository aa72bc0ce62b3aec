// IncrementPointsMessage: points (and time) a client adds to its user.
#pragma once

#include "messaging/MessageClass.h"
#include "messaging/ResponseParts.h"

class IncrementPointsMessage : public WireMessage<IncrementPointsMessage>, public PointsClaim {
 public:
  IncrementPointsMessage() : WireMessage(kIncrementPoints) {}

  void set(int32_t points, int32_t time);

  int toFieldList(FieldList&) override { return -1; }
  // "Points" required; "Time" optional, 0 without it.
  int fromFieldList(FieldList& list) override;
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  void fromProps(AdvXMLParser::Element* message) override;

  // "44": points, time.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.points_);
    v.int32(m.time_);
  }
};
