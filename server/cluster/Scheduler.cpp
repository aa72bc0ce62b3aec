// Scheduler: the single instance, reconciling the event list, and scheduling block starts.
#include "server/cluster/Scheduler.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "runtime/HTTPDownloader.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/EventConfigDownloadHandler.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/RefreshEventListCommand.h"
#include "server/cluster/RefreshEventListTask.h"
#include "server/cluster/StartEventTask.h"
#include "server/engine/ServerConfig.h"

namespace {

// Guards the instance pointer: the operator's commands reach the scheduler from the management
// thread while shut-down may be deleting it.
std::mutex gInstanceMutex;
Scheduler* gInstance = nullptr;

}  // namespace

// The operator's refresh of one block, moved to the scheduler's thread.
class Scheduler::ExecRefreshConfigCommandTask : public Task {
 public:
  ExecRefreshConfigCommandTask(Scheduler* scheduler, const HVNString& blockId)
      : scheduler_(scheduler), blockId_(blockId) {}
  void execute() override {
    scheduler_->doRefreshConfig(blockId_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  Scheduler* scheduler_;
  HVNString blockId_;
};

void Scheduler::createInstance(Reactor* target, int32_t firstRefreshDelayMs) {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance == nullptr) gInstance = new Scheduler(target, firstRefreshDelayMs);
}

Scheduler* Scheduler::instance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  return gInstance;
}

void Scheduler::destroy() {
  Scheduler* scheduler;
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    scheduler = std::exchange(gInstance, nullptr);
  }
  delete scheduler;
}

void Scheduler::refreshEventList() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance == nullptr) return;
  gInstance->queueTask(
      new RefreshEventListTask(gInstance, gInstance->eventListUrl_, 0, gInstance->node_));
}

void Scheduler::refreshConfig(const HVNString& blockId) {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance == nullptr) return;
  gInstance->queueTask(new ExecRefreshConfigCommandTask(gInstance, blockId));
}

Scheduler::Scheduler(Reactor* target, int32_t firstRefreshDelayMs)
    : ReactorProxy(target),
      pending_(std::make_unique<PendingList>()),
      node_(Management::instance()->rootNode()->createChild("Pending Events", "scheduler", "")),
      refreshCommand_(new RefreshEventListCommand()) {
  node_->addCommand(refreshCommand_);
  const ServerConfig* config = ServerConfig::getInstance();
  eventListUrl_.format("%s%d%s", config->getAllBlocksUrlBefore().c_str(), config->getServerId(),
                       config->getAllBlocksUrlAfter().c_str());
  SystemTime first = SystemTime::now();
  first.addMilliseconds(firstRefreshDelayMs);
  scheduleTask(first,
               new RefreshEventListTask(this, eventListUrl_, config->getRefreshInterval(), node_));
}

// The pending tasks are gone already: the reactor's end cancelled them.
Scheduler::~Scheduler() {
  node_->removeCommand(refreshCommand_);
  node_->destroy();
}

void Scheduler::onEventList(AdvXMLParser::Document& list) {
  assertOnReactorThread();
  std::unique_ptr<PendingList> old = std::exchange(pending_, std::make_unique<PendingList>());
  StartedList stillListed;
  for (AdvXMLParser::Element* entry : list.getRoot()->elements("event")) {
    const HVNString blockId = entry->getAttribute("block-id");
    const SystemTime lastModified(entry->getAttribute("last-modified"));
    if (started_.contains(blockId) && !stillListed.contains(blockId)) {
      stillListed.insert(blockId, started_.lookup(blockId));
    }
    if (old->contains(blockId)) {
      StartEventTask* task = old->lookup(blockId);
      // An unreadable date may hide a change: downloading again is the safe reading.
      if (lastModified.isValid() && !(task->getDownloadTime() < lastModified)) {
        pending_->insert(blockId, task);
        old->remove(blockId);
      } else {
        downloadUpdatedConfig(blockId);
      }
    } else if (!started_.contains(blockId)) {
      node_->log(2, "Downloading the config for %s.", blockId.c_str());
      downloadConfig(blockId);
    } else if (started_.lookup(blockId) < lastModified) {
      // Only a newer configuration may run a started block again: its start time has passed, so
      // a download of the same one would start it again at once. An unreadable date (the zero
      // time) is never newer.
      downloadUpdatedConfig(blockId);
    }
  }
  // A started block the list no longer names is forgotten: named again later, it is new.
  started_ = stillListed;
  // What is left is no longer listed, or replaced by the download just asked for.
  for (old->first(); !old->isDone(); old->Step()) cancelPending(old->iterator().value);
}

void Scheduler::onBlockConfig(const HVNString& blockId,
                              std::unique_ptr<AdvXMLParser::Document> config) {
  assertOnReactorThread();
  AdvXMLParser::Element* root = config->getRoot();
  if (!root->hasAttribute("start-time")) {
    node_->log(0,
               "The downloaded configuration for block %s did not include a start-time "
               "attribute.  We cannot schedule this event to run",
               blockId.c_str());
    return;
  }
  if (pending_->contains(blockId)) {
    node_->log(1,
               "Received a configuration for block %s, but we already have a config for the "
               "block.  We'll dump the new one",
               blockId.c_str());
    return;
  }
  const HVNString startText = root->getAttribute("start-time");
  const SystemTime startTime(startText);
  // Read as the zero time, it would start the block at once.
  if (!startTime.isValid()) {
    node_->log(0,
               "The downloaded configuration for block %s has a start-time that is not a time "
               "(\"%s\").  We cannot schedule this event to run",
               blockId.c_str(), startText.c_str());
    return;
  }
  auto* task = new StartEventTask(this, std::move(config), blockId, startTime);
  pending_->insert(blockId, task);
  scheduleTask(startTime, task);
}

void Scheduler::onStart(const HVNString& blockId, const SystemTime& downloadTime) {
  assertOnReactorThread();
  if (pending_->contains(blockId)) pending_->remove(blockId);
  if (started_.contains(blockId)) {
    started_.lookup(blockId) = downloadTime;
  } else {
    started_.insert(blockId, downloadTime);
  }
}

void Scheduler::downloadConfig(const HVNString& blockId) {
  const ServerConfig* config = ServerConfig::getInstance();
  const HVNString url = config->getOneBlockUrlBefore() + blockId + config->getOneBlockUrlAfter();
  HTTPDownloader::instance()->queue(
      new EventConfigDownloadHandler(blockId, url, node_, false, true, true));
}

void Scheduler::downloadUpdatedConfig(const HVNString& blockId) {
  node_->log(2, "An updated config is available for %s and will now be downloaded.",
             blockId.c_str());
  downloadConfig(blockId);
}

void Scheduler::doRefreshConfig(const HVNString& blockId) {
  assertOnReactorThread();
  if (pending_->contains(blockId)) {
    StartEventTask* task = pending_->lookup(blockId);
    pending_->remove(blockId);
    cancelPending(task);
  }
  downloadConfig(blockId);
}

void Scheduler::cancelPending(StartEventTask* task) {
  cancelScheduledTask(task);
  task->cancel();
}

void Scheduler::assertOnReactorThread() const { assert(getReactor()->isReactorThread()); }
