// Scheduler: the blocks this server must run, learnt from the configuration service's event list.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/HVNString.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "runtime/TLookupList.h"

namespace AdvXMLParser {
class Document;
}  // namespace AdvXMLParser

class MgmtNode;
class RefreshEventListCommand;
class StartEventTask;

// Downloads the event list some seconds after start-up and then at every refresh interval,
// downloads the configuration of each block that is new or changed, and keeps one pending
// StartEventTask per block, scheduled at the block's start time. A block the scheduler has started
// is remembered with the download time of its configuration while the list names it, so that a
// start time in the past starts it once and not again at every refresh.
//
// Threads: the static operations are safe from any thread; the others run on the target
// reactor's thread (the event registry's), which alone touches the lists.
class Scheduler : public ReactorProxy {
 public:
  static constexpr int32_t kFirstRefreshDelayMs = 5000;

  // Start-up, after HTTPDownloader::createInstance and Management::create: makes the scheduler on
  // target and arms the first refresh of the event list firstRefreshDelayMs from now.
  static void createInstance(Reactor* target, int32_t firstRefreshDelayMs = kFirstRefreshDelayMs);
  // Null before createInstance and after destroy.
  static Scheduler* instance();
  // Shut-down, once the target reactor has ended (its end cancelled the scheduler's tasks and
  // handlers): removes the node and deletes the scheduler.
  static void destroy();

  // The operator's commands: queue the work on the target reactor; nothing once destroyed.
  // Fetches the event list now, once.
  static void refreshEventList();
  // Drops the block's pending configuration, if there is one, and downloads it afresh.
  static void refreshConfig(const HVNString& blockId);

  // Reconciles the pending blocks with a downloaded event list.
  void onEventList(AdvXMLParser::Document& list);
  // Schedules a downloaded block configuration at its start time.
  void onBlockConfig(const HVNString& blockId, std::unique_ptr<AdvXMLParser::Document> config);
  // The block's StartEventTask at its start time: the block is no longer pending, and is
  // remembered as started with the configuration downloaded at downloadTime.
  void onStart(const HVNString& blockId, const SystemTime& downloadTime);

  MgmtNode* getNode() const { return node_; }

 private:
  class ExecRefreshConfigCommandTask;
  using PendingList = TLookupList<HVNString, StartEventTask*>;
  using StartedList = TLookupList<HVNString, SystemTime>;

  Scheduler(Reactor* target, int32_t firstRefreshDelayMs);
  ~Scheduler() override;

  void downloadConfig(const HVNString& blockId);
  void downloadUpdatedConfig(const HVNString& blockId);
  void doRefreshConfig(const HVNString& blockId);
  // Takes the task off the schedule and cancels it, which deletes it with its node.
  void cancelPending(StartEventTask* task);
  void assertOnReactorThread() const;

  std::unique_ptr<PendingList> pending_;  // by block id, as the documents write it
  StartedList started_;                   // the download time each started block ran with
  MgmtNode* node_;
  RefreshEventListCommand* refreshCommand_;  // deleted by the node's removal
  HVNString eventListUrl_;
};
