// EventLogic: construction, reference counting, the event's thread, its commands and its end.
#include "server/engine/EventLogic.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/ImageListMessage.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/QuestionMessage.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSS.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/cluster/Statistic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

namespace {

// Feeds the uniqueIds_ sequence from the constructor's initialiser list, so it must give a value
// even in a process without a configuration: 0 then.
uint32_t configuredServerId() {
  ServerConfig* config = ServerConfig::getInstance();
  return config != nullptr ? static_cast<uint32_t>(config->getServerId()) : 0;
}

// Writes the text of a failed initialisation step to standard output and the crash file.
void reportInitFailure(const char* console, const char* crash) {
  std::printf("%s\n", console);
  // Standard output may be buffered; without the flush the line could be lost if the process died
  // soon after the failure.
  std::fflush(stdout);
  writeCrashLine(crash);
}

// Contains the failure of one step: whatever it throws is reported and the caller goes on with the
// next. A later step therefore can't assume that an earlier one succeeded; blockId_, for instance,
// is still 0 if the document failed before setting it.
template <typename Step>
void initStep(const char* console, const char* crash, Step step) {
  try {
    step();
  } catch (...) {
    reportInitFailure(console, crash);
  }
}

}  // namespace

class EventLogic::InitEventTask : public Task {
 public:
  InitEventTask(EventLogic* event, std::unique_ptr<AdvXMLParser::Document> document)
      : event_(event), document_(std::move(document)) {}
  void execute() override {
    event_->doInitEvent(std::move(document_));
    // The task was made with new and owns itself, so exactly one of execute and cancel may run,
    // and no member may be touched after this line.
    delete this;
  }
  // The event stays without its set-up; the document goes with the task.
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  std::unique_ptr<AdvXMLParser::Document> document_;
};

// Carries the result of a planning run over to the event's thread, with its own copy of the
// warnings, since the planning listener may be called from elsewhere.
class EventLogic::PlaylistPlannedTask : public Task {
 public:
  PlaylistPlannedTask(EventLogic* event, int32_t playtimeId, std::vector<HVNString> warnings)
      : event_(event), playtimeId_(playtimeId), warnings_(std::move(warnings)) {}
  void execute() override {
    event_->doPlaylistPlanned(playtimeId_, warnings_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  int32_t playtimeId_;
  std::vector<HVNString> warnings_;
};

void EventLogic::ShutdownTask::execute() {
  // Copied to a local because the task is deleted before the event is released. The release comes
  // last: it may give up the final reference, after which the event may no longer be used.
  EventLogic* event = event_;
  // An end queued by queueShutdown is not the scheduled one, so it must leave the pointer to a
  // still pending end alone.
  if (event->pendingShutdown_ == this) event->pendingShutdown_ = nullptr;
  delete this;
  event->releaseOwnLife();
}

void EventLogic::ResetPointsTask::execute() {
  event_->resetPoints();
  delete this;
}

// Schedules the same embedded object again, so nothing is allocated per report. The interval
// counts from the end of a report: with 5000 ms and a report that takes 200 ms, the next is due
// 5200 ms after this one began.
void EventLogic::UpdateLoadTask::execute() {
  owner_->updateLoad();
  SystemTime next = SystemTime::now();
  next.addMilliseconds(interval_);
  owner_->scheduleTask(next, this);
}

EventLogic::EventLogic(std::unique_ptr<AdvXMLParser::Document> document, bool, bool shipLogs,
                       bool useSlaves)
    : shipLogs_(shipLogs), useSlaves_(useSlaves), uniqueIds_(configuredServerId()) {
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  logger_.setProblemReporter([this](const HVNString& text) { log(0, "%s", text.c_str()); });
  // The block's scripts are planned beside the event, so that its start waits for none of them.
  blockConfig_.setPlanningListener([this](int32_t playtimeId, std::vector<HVNString> warnings) {
    queueTask(new PlaylistPlannedTask(this, playtimeId, std::move(warnings)));
  });
  queueTask(new InitEventTask(this, std::move(document)));
}

EventLogic::~EventLogic() {
  // Its script may still be running or waiting: the host aborts it before it ends. The threads
  // stop first, since an event released before its first task has run is still being set up
  // on its own thread; a planning run that ends from here on tells nobody.
  blockConfig_.setPlanningListener(nullptr);
  stopThreads();
  log(3, "Event %d is shutting down.", blockId_);
  traceLog("EventLogic::~EventLogic() - Shutting down block " + std::to_string(blockId_), 1);
  // The task is a member of the event, so it must be off the schedule before the event's memory
  // goes.
  cancelScheduledTask(&updateLoadTask_);
  for (users_.first(); !users_.isDone(); users_.Step()) {
    UserData* user = users_.iterator().value;
    logger_.logLogout(*user, false);
    UserSession* session = user->getSession();
    if (session != nullptr) {
      traceLog("EventLogic::~EventLogic() - Tearing down session for user " +
                   std::to_string(user->getUniqueId()),
               1);
      // Unbound before the teardown, so that the session no longer points to a record that is
      // deleted a few lines on.
      session->setUserData(nullptr);
      session->teardown();
    }
    delete user;
  }
  // Waits for the coordination thread to let the subscribers go.
  ovdssHandle_.reset();
  // Both wait for the coordination thread, which never waits for this one.
  dropCoordClient();
  coordServer_.reset();
  // These are counted references to items of a playtime's store, given back while blockConfig_,
  // which holds the stores, still exists.
  dropCachedItems();
  if (imageList_ != nullptr) imageList_->release();
  for (pulledContent_.first(); !pulledContent_.isDone(); pulledContent_.Step()) {
    pulledContent_.iterator().value->release();
  }
  blockConfig_.setReactor(nullptr);
  removeMgmt();
}

// Relaxed order is enough: a caller already holds a reference, so the count can't reach 0
// meanwhile.
void EventLogic::addRef() { referenceCount_.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub returns the count before the subtraction: of two holders the first sees 2 and the
// second sees 1, and only the second frees. The acquire-release order lets the deletion see
// everything the other holders wrote before letting go.
void EventLogic::release() {
  if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) EventRegistry::freeEvent(this);
}

bool EventLogic::tryAddRef() {
  int32_t count = referenceCount_.load(std::memory_order_relaxed);
  while (count > 0) {
    // A failed exchange reloads count, so the loop tests the fresh value. If count was 1 and the
    // last holder lets go first, the exchange fails, count becomes 0 and the result is false; a
    // plain increment would revive an event already on its way to deletion.
    if (referenceCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void EventLogic::releaseOwnLife() {
  // Several ends may run (operator, scheduled end, registry shut-down); only the first counts,
  // or a later one would take a reference that another holder owns.
  if (!ownLifeReleased_.exchange(true, std::memory_order_acq_rel)) release();
}

int32_t EventLogic::getBlockId() {
  ThreadLockGuard guard(getLock());
  return blockId_;
}

HVNString EventLogic::getBlockName() {
  ThreadLockGuard guard(getLock());
  // A copy with a buffer of its own, so the caller never shares one the event may replace.
  return HVNString(blockName_.c_str());
}

int32_t EventLogic::getPlaytimeId() {
  ThreadLockGuard guard(getLock());
  return playtimeId_;
}

int32_t EventLogic::getMode() {
  ThreadLockGuard guard(getLock());
  return mode_;
}

SystemTime EventLogic::getModeStart() {
  ThreadLockGuard guard(getLock());
  return modeStart_;
}

bool EventLogic::isAuthorizedSubscriber(const HVNString& name) {
  ThreadLockGuard guard(getLock());
  return blockConfig_.isAuthenticated(name);
}

bool EventLogic::isAuthorizedPassiveClient(const HVNString&) { return true; }

void EventLogic::queueShutdown() { queueTask(new ShutdownTask(this)); }

// May run ahead of the destructor, which calls it again, so each of the three stops has to accept
// a repeated call.
void EventLogic::stopThreads() {
  stop();
  eventState_.stop();
  contentGenerator_.stop();
}

void EventLogic::assertOnOwnerThread() const { assert(isReactorThread()); }

void EventLogic::log(int level, const char* format, ...) {
  if (mgmtNode_ == nullptr) return;
  // A longer line is cut to 1023 characters and the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  mgmtNode_->log(level, "%s", text);
}

void EventLogic::logClientFault(int level, const HVNString& text) {
  if (mgmtNode_ != nullptr) mgmtNode_->logLimited(clientFaultLines_, level, "%s", text.c_str());
}

// The order matters: the content generator and the script host start before the document is
// applied, since it may set a playtime going, while the log line, the registration and the load
// interval use the block data that the document brings.
void EventLogic::doInitEvent(std::unique_ptr<AdvXMLParser::Document> document) {
  assertOnOwnerThread();
  initStep(
      "Exception caught in EventState::Initialize trying to start atvefGenerator and eventState.",
      "Exception caught in EventState::Initialize trying to start atvefGenerator and eventState.",
      [&] { contentGenerator_.start(); });
  initStep("Exception caught in EventState::Initialize.m_eventState.Initialize.",
           "Exception caught in EventState::Initialize.m_eventState.Initialize.",
           [&] { eventState_.Initialize(this); });
  if (ServerConfig* config = ServerConfig::getInstance()) {
    logger_.setMaxFileSize(config->getMaxLogSize());
  }
  initStep("Exception caught in EventState::Initialize.doHandleXmlMessage.",
           "Exception caught in EventState::Initialize.doHandleXmlMessage",
           [&] { doHandleXmlMessage(std::move(document), nullptr); });
  initStep("Exception caught logging the \"Starting event X\" message in EventLogic::doInitEvent",
           "Exception caught logging the \"Starting event X\" message in EventLogic::doInitEvent",
           [&] { log(3, "Starting event %d.", blockId_); });
  initStep("Exception caught registering a new show with the OVDSS",
           "Exception caught registering a new show with the OVDSS", [&] {
             // A process without the subscription service leaves ovdssHandle_ null, and the event
             // runs on without it.
             OVDSS* service = OVDSS::peekInstance();
             if (service == nullptr) return;
             ovdssHandle_ = service->registerEvent(blockId_, getBlockName(), this);
             if (mgmtNode_ != nullptr) ovdssHandle_->setParentNode(mgmtNode_);
           });
  initStep("Exception caught initializing the load update task in EventLogic::doInitEvent()",
           "Exception caught initializing the load update task in EventLogic::doInitEvent()", [&] {
             int32_t interval = blockConfig_.getLoadUpdateInterval();
             // A zero or negative interval would report without pause and starve the event's
             // thread.
             if (interval <= 0) interval = BlockConfig::kDefaultLoadUpdateInterval;
             updateLoadTask_.setOwner(this, interval);
             // Queued rather than scheduled, so the first report comes without waiting for an
             // interval; execute then schedules the following ones.
             queueTask(&updateLoadTask_);
           });
}

void EventLogic::dropCachedItems() {
  dropCachedItem(cachedPollResults_);
  dropCachedItem(cachedQuestion_);
  dropCachedItem(cachedLeaderboard_);
}

int32_t EventLogic::keptDocumentCount() {
  ThreadLockGuard guard(getLock());
  return keptDocuments_.count();
}

// Copies the configured id and name into the fields that other threads read through the locked
// getters. The catch swallows every exception, so unlock is reached on each path and no reader is
// left blocked.
void EventLogic::initializeBlockVariables() {
  lock();
  try {
    blockId_ = blockConfig_.getBlockId();
    blockName_ = blockConfig_.getBlockName();
    logger_.setBlock(blockId_, blockConfig_.getEnvironment(), shipLogs_);
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::initializeBlockVariables");
  }
  unlock();
}
