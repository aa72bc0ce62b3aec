// ChangeMode: one timed mode (segment) change of a playtime.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"

class EventLogic;
class MgmtNode;
class PlaytimeConfig;

// Holds the label, time and mode of one "segment-times" entry with its status text.
//
// Arming on the event's reactor, the run at its time, its statistics and operator commands are
// not built yet: setReactor only records the event and marks a change whose time has passed, so
// a change never runs and its status never claims that it did.
class ChangeMode {
 public:
  static constexpr char kPending[] = "Pending";
  static constexpr char kPastDueWhenCreated[] = "Error: Past due when created";
  static constexpr char kExpired[] = "expired";
  static constexpr char kSuccess[] = "Success";
  static constexpr char kFailedToExecute[] = "Failed to execute";

  // Status "Pending" when the time is later than now, else "Error: Past due when created".
  ChangeMode(int32_t playtimeId, const HVNString& label, const SystemTime& time, int32_t mode);
  virtual ~ChangeMode();
  ChangeMode(const ChangeMode&) = delete;
  ChangeMode& operator=(const ChangeMode&) = delete;

  // Event's thread. A non-null event arms the change (a passed time makes it "expired"); null
  // disarms it.
  void setReactor(EventLogic* event);
  // Event's thread. Replaces the change's node: removes the one it has and, with a parent and an
  // event, creates a child named after the label, moniker "change_mode".
  void configureMgmt(MgmtNode* parent, PlaytimeConfig* playtime);

  const HVNString& getLabel() const { return label_; }
  const SystemTime& getTime() const { return time_; }
  int32_t getMode() const { return mode_; }
  int32_t getPlaytimeId() const { return playtimeId_; }
  EventLogic* getEvent() const { return event_; }
  MgmtNode* getNode() const { return node_; }
  const HVNString& getStatus() const { return status_; }

 private:
  void removeMgmt();

  HVNString label_;
  SystemTime time_;
  int32_t mode_;
  int32_t playtimeId_;
  EventLogic* event_ = nullptr;
  MgmtNode* node_ = nullptr;
  HVNString status_;
};
