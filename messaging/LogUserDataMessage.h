// LogUserDataMessage: one line for the event log.
#pragma once

#include "messaging/MessageClass.h"

class LogUserDataMessage : public WireMessage<LogUserDataMessage> {
 public:
  LogUserDataMessage() : WireMessage(kLogUserData) {}

  const HVNString& getLogString() const { return logString_; }
  char getHeader() const { return header_; }

  int toFieldList(FieldList&) override { return -1; }
  // "Header" (its first character) and then "LogString" are both required.
  int fromFieldList(FieldList& list) override;
  int fromXML(AdvXMLParser::Element*) override { return -1; }

  // "1s": the header, then the log string.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int8(m.header_);
    v.text(m.logString_);
  }

 private:
  HVNString logString_;
  char header_ = 0;  // a one-letter kind
};
