// Statistics: the "stat" element, periodic and on-change pushes, and the push task.
#include "server/cluster/Statistic.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "runtime/OVException.h"
#include "runtime/Trace.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"

namespace {

// Moves values set on an owner's thread to the consoles through tasks that run on the management
// thread. A concrete constructor stores its value and then calls schedulePeriodicPush; with no
// period, set queues a one-shot task instead. Either way StatUpdateTask calls sendUpdate, and
// describe writes the common attributes around the subclass's describeValue. The value is read
// when the push runs, not when it was set, so two quick sets may both send the second value.
std::atomic<int32_t> gLastStatId{0};

SystemTime afterMilliseconds(int32_t ms) {
  SystemTime when = SystemTime::now();
  when.addMilliseconds(ms);
  return when;
}

void setTimeAttribute(AdvXMLParser::Element* stat, const char* name, const SystemTime& time) {
  stat->setAttribute(name, time.text());
}

}  // namespace

// The type pointer is kept, not copied, so its text must outlive the statistic; the concrete
// classes pass string literals. A period of -5 is stored as 0, which selects a push on each
// change.
Statistic::Statistic(const char* type, const HVNString& name, const HVNString& units,
                     const HVNString& desc, int32_t periodMs)
    : statId_(++gLastStatId),
      type_(type),
      name_(name),
      units_(units),
      desc_(desc),
      periodMs_(std::max(periodMs, 0)) {}

// updateTask_ is null without a period. Otherwise the task leaves the schedule before the member's
// own destruction frees it; in the other order the reactor could be left with a pointer to freed
// memory.
Statistic::~Statistic() {
  // Runs on the management thread (or after it closed), so the task is not running meanwhile.
  if (updateTask_ != nullptr) Management::instance()->cancelScheduledTask(updateTask_.get());
}

void Statistic::describe(AdvXMLParser::Element* stat) const {
  stat->setAttribute("stat-id", statId_);
  stat->setAttribute("name", name_);
  stat->setAttribute("type", type_);
  // The position holds a varying number of attributes: a countdown writes two, the other types
  // one.
  describeValue(stat);
  stat->setAttribute("units", units_);
  stat->setAttribute("desc", desc_);
  stat->setAttribute("parent", parentId());
}

void Statistic::sendUpdate() const {
  Management::instance()->broadcastUpdate("stat",
                                          [this](AdvXMLParser::Element* stat) { describe(stat); });
}

std::string Statistic::getClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The demangler allocates its result with malloc, so the text is copied before the free. On
  // failure the status is not 0, the mangled name serves instead, and freeing the null result does
  // nothing.
  std::string name = status == 0 ? demangled : mangled;
  std::free(demangled);
  return name;
}

int32_t Statistic::parentId() const { return parent_ != nullptr ? parent_->getNodeId() : 0; }

void Statistic::schedulePeriodicPush() {
  if (periodMs_ == 0) return;
  updateTask_ = std::make_unique<StatUpdateTask>(this, periodMs_);
  Management::instance()->scheduleTask(afterMilliseconds(periodMs_), updateTask_.get());
}

// A task with period 0 deletes itself, so nothing keeps its pointer. With a period this does
// nothing, and the new value waits for the next round.
void Statistic::pushChange() {
  if (periodMs_ == 0) Management::instance()->queueTask(new StatUpdateTask(this, 0));
}

IntStatistic::IntStatistic(const HVNString& name, int32_t value, const HVNString& units,
                           const HVNString& desc, int32_t periodMs)
    : Statistic("integer", name, units, desc, periodMs), value_(value) {
  schedulePeriodicPush();
}

void IntStatistic::set(int32_t value) {
  // The value is stored before the push is queued; the other way round, the push could run first
  // and send the old value.
  value_.set(value);
  pushChange();
}

void IntStatistic::describeValue(AdvXMLParser::Element* stat) const {
  stat->setAttribute("value", value_.get());
}

TextStatistic::TextStatistic(const HVNString& name, const HVNString& value, const HVNString& units,
                             const HVNString& desc, int32_t periodMs)
    : Statistic("text", name, units, desc, periodMs), value_(value) {
  schedulePeriodicPush();
}

void TextStatistic::set(const HVNString& value) {
  value_.set(value);
  pushChange();
}

void TextStatistic::describeValue(AdvXMLParser::Element* stat) const {
  stat->setAttribute("value", value_.get());
}

CountdownStatistic::CountdownStatistic(const HVNString& name, const SystemTime& target,
                                       const HVNString& units, const HVNString& desc,
                                       int32_t periodMs)
    : Statistic("countdown", name, units, desc, periodMs), target_(target) {
  schedulePeriodicPush();
}

void CountdownStatistic::set(const SystemTime& target) {
  target_.set(target);
  pushChange();
}

void CountdownStatistic::describeValue(AdvXMLParser::Element* stat) const {
  setTimeAttribute(stat, "exec-time", target_.get());
  // Taken afresh at each describing, so a console need not use its own clock: an exec-time of
  // 12:00:30 with a now of 12:00:10 leaves 20 seconds.
  setTimeAttribute(stat, "now", SystemTime::now());
}

void StatUpdateTask::execute() {
  Management::instance()->assertOnManagementThread();
  bool pushed = false;
  try {
    stat_->sendUpdate();
    pushed = true;
  } catch (const OVException& e) {
    writeCrashLine("Received an OVException executing the StatUpdateTask for \"" +
                   stat_->getClassName() + "\".  " + e.getMessage());
  } catch (...) {
    writeCrashLine("Received an unknown error executing the StatUpdateTask for \"" +
                   stat_->getClassName() + "\".");
  }
  // Both handlers above swallow the exception, so a one-shot task reaches its delete even after a
  // failed push. A periodic task whose push failed takes neither branch and stays allocated,
  // unscheduled, until its statistic goes.
  if (periodMs_ == 0) {
    delete this;
  } else if (pushed) {
    // The delay counts from the end of this push: with a period of 1000 ms and a push of 20 ms,
    // runs start about 1020 ms apart.
    Management::instance()->scheduleTask(afterMilliseconds(periodMs_), this);
  }
}

void StatUpdateTask::cancel() {
  if (periodMs_ == 0) delete this;  // a periodic task is its statistic's to delete
}
