// The messages without fields that mark a user's departure: LogoutMessage, LostUserMessage
// and BootMessage.
#pragma once

#include "messaging/MessageClass.h"

class LogoutMessage : public MessageClass<LogoutMessage> {
 public:
  LogoutMessage() : MessageClass(kLogout) {}
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  bool isMarked() const override { return true; }
};

// Made by a session whose connection is gone.
class LostUserMessage : public MessageClass<LostUserMessage> {
 public:
  // Traces show at most this many characters of the description.
  static constexpr uint32_t kDescribeLimit = 63;

  LostUserMessage() : MessageClass(kLostUser) {}
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  bool isMarked() const override { return true; }
  // "<prefix> : LostUserMessage", cut to kDescribeLimit characters.
  HVNString describe(const HVNString& prefix) override;
};

class BootMessage : public MessageClass<BootMessage> {
 public:
  BootMessage() : MessageClass(kBoot) {}
  int fromXML(AdvXMLParser::Element*) override { return -1; }
};
