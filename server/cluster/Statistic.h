// Statistics: typed values shown on management nodes, and the task that pushes them to consoles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/HVNString.h"
#include "runtime/LockedObj.h"
#include "runtime/SystemTime.h"
#include "runtime/Task.h"
#include "runtime/XmlDocument.h"

class MgmtNode;
class StatUpdateTask;

// One value shown on a management node as a "stat" element. Made and changed with set on its
// owner's thread, attached with MgmtNode::addStatistic and deleted only by the task of
// MgmtNode::removeStatistic; set must not be called once removeStatistic was. describe, the push
// task and the destructor run on the management thread. The value is read and written only under
// its own lock; name, units and desc are fixed.
//
// With a period, the statistic pushes its current value every period, from one period after its
// construction (attached or not) until it is deleted, and set sends nothing by itself. Without
// one (period 0; a negative period counts as 0) each set pushes once.
class Statistic {
 public:
  Statistic(const Statistic&) = delete;
  Statistic& operator=(const Statistic&) = delete;
  // Takes a periodic push task off the management reactor's schedule and deletes it.
  virtual ~Statistic();

  // Management thread: the "stat" element's attributes, in the order consoles expect.
  void describe(AdvXMLParser::Element* stat) const;
  // Management thread: sends the consoles an "update" document with this statistic.
  void sendUpdate() const;

  const HVNString& getName() const { return name_; }
  int32_t getStatId() const { return statId_; }
  // The dynamic class, for crash lines.
  std::string getClassName() const;
  // Management thread: the parent node's id, 0 before the statistic is attached.
  int32_t parentId() const;
  // Management thread, by the node's add task.
  void setParent(MgmtNode* node) { parent_ = node; }

 protected:
  // type is the "type" text. Takes the next id of the process-wide counter (the first is 1).
  Statistic(const char* type, const HVNString& name, const HVNString& units, const HVNString& desc,
            int32_t periodMs);

  // Owner's thread, the last step of every concrete constructor (a final class, so the last step
  // of construction): a push may run as soon as it is scheduled and must find the statistic
  // whole. Does nothing without a period.
  void schedulePeriodicPush();
  // Owner's thread, after each change of the value: pushes once when there is no period.
  void pushChange();
  // Management thread: the attributes between "type" and "units", read under the value's lock.
  virtual void describeValue(AdvXMLParser::Element* stat) const = 0;

 private:
  int32_t statId_;
  MgmtNode* parent_ = nullptr;
  const char* type_;
  HVNString name_;
  HVNString units_;
  HVNString desc_;
  int32_t periodMs_;
  std::unique_ptr<StatUpdateTask> updateTask_;  // only with a period
};

// "integer": the value in decimal.
class IntStatistic final : public Statistic {
 public:
  IntStatistic(const HVNString& name, int32_t value, const HVNString& units, const HVNString& desc,
               int32_t periodMs);
  void set(int32_t value);

 private:
  void describeValue(AdvXMLParser::Element* stat) const override;

  LockedObj<int32_t> value_;
};

// "text": the value as it is.
class TextStatistic final : public Statistic {
 public:
  TextStatistic(const HVNString& name, const HVNString& value, const HVNString& units,
                const HVNString& desc, int32_t periodMs);
  void set(const HVNString& value);

 private:
  void describeValue(AdvXMLParser::Element* stat) const override;

  LockedObj<HVNString> value_;
};

// "countdown": the target time and the time of describing, both UTC in text format 0; consoles
// compute what remains (the target may have passed).
class CountdownStatistic final : public Statistic {
 public:
  CountdownStatistic(const HVNString& name, const SystemTime& target, const HVNString& units,
                     const HVNString& desc, int32_t periodMs);
  void set(const SystemTime& target);

 private:
  void describeValue(AdvXMLParser::Element* stat) const override;

  LockedObj<SystemTime> target_;
};

// Pushes a statistic's "update" to the consoles on the management thread. A one-shot task
// (period 0) deletes itself after its run or its cancel; a periodic one belongs to its statistic,
// schedules itself again after each run, and stops for good once a push fails.
class StatUpdateTask : public Task {
 public:
  StatUpdateTask(Statistic* stat, int32_t periodMs) : stat_(stat), periodMs_(periodMs) {}

  void execute() override;
  void cancel() override;

 private:
  Statistic* stat_;
  int32_t periodMs_;
};
