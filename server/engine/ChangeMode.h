// ChangeMode: one timed mode (segment) change of a playtime.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"
#include "runtime/Task.h"

class Command;
class CountdownStatistic;
class EventLogic;
class IntStatistic;
class MgmtNode;
class PlaytimeConfig;
class TextStatistic;

// The label, time and mode of one "segment-times" entry, armed as a task on the event's reactor
// that changes the mode at its time, with a status text and a node on which operators watch it.
//
// Event's thread only (the event's destructor, which runs after the event's thread has ended,
// disarms it too). The task is scheduled at most once at any time: arming again, moving and
// deleting take the earlier schedule back first.
class ChangeMode {
 public:
  static constexpr char kPending[] = "Pending";
  static constexpr char kPastDueWhenCreated[] = "Error: Past due when created";
  static constexpr char kExpired[] = "expired";
  static constexpr char kSuccess[] = "Success";
  static constexpr char kFailedToExecute[] = "Failed to execute";

  // Status "Pending" when the time is later than now, else "Error: Past due when created".
  ChangeMode(int32_t playtimeId, const HVNString& label, const SystemTime& time, int32_t mode);
  // Takes the scheduled run back and removes the node.
  virtual ~ChangeMode();
  ChangeMode(const ChangeMode&) = delete;
  ChangeMode& operator=(const ChangeMode&) = delete;

  // A non-null event arms the change for its time; a time already past makes it "expired" and
  // schedules nothing. Null disarms it.
  void setReactor(EventLogic* event);
  // Replaces the change's node: removes the one it has and, with a parent and an event, creates
  // a child named after the label, moniker "change_mode", with its four statistics and the
  // operators' update and cancel commands.
  void configureMgmt(MgmtNode* parent, PlaytimeConfig* playtime);
  // The operator's move: the new time and mode, scheduled again (a time already past runs at
  // once), the statistics refreshed and the update command replaced by one that shows the new
  // time and mode; the status stays as it is.
  void update(const SystemTime& time, int32_t mode);
  // The run at its time: asks the event to change the mode and records the outcome.
  void execute();

  const HVNString& getLabel() const { return label_; }
  const SystemTime& getTime() const { return time_; }
  int32_t getMode() const { return mode_; }
  int32_t getPlaytimeId() const { return playtimeId_; }
  // Unique in the process and never reused: how the operators' commands, on another thread,
  // name the change without holding a pointer to it.
  uint64_t getSerial() const { return serial_; }
  EventLogic* getEvent() const { return event_; }
  MgmtNode* getNode() const { return node_; }
  const HVNString& getStatus() const { return status_; }
  bool isScheduled() const { return scheduled_; }

 private:
  // Belongs to its change: scheduled again only by setReactor or update.
  class ChangeModeTask : public Task {
   public:
    explicit ChangeModeTask(ChangeMode* owner) : owner_(owner) {}
    void execute() override { owner_->execute(); }
    void cancel() override {}

   private:
    ChangeMode* owner_;
  };

  void schedule();
  void unschedule();
  void setStatus(const char* status);
  void refreshTimeStatistics();
  void removeMgmt();
  Command* newUpdateCommand() const;

  ChangeModeTask task_{this};
  HVNString label_;
  SystemTime time_;
  int32_t mode_;
  int32_t playtimeId_;
  uint64_t serial_;
  EventLogic* event_ = nullptr;
  bool scheduled_ = false;
  MgmtNode* node_ = nullptr;
  IntStatistic* modeStat_ = nullptr;
  TextStatistic* executeTimeStat_ = nullptr;
  TextStatistic* statusStat_ = nullptr;
  CountdownStatistic* countdownStat_ = nullptr;
  Command* updateCommand_ = nullptr;
  Command* cancelCommand_ = nullptr;
  HVNString status_;
};
