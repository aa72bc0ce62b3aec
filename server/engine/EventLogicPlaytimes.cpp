// EventLogic: the mode clock, playtimes from start to advance, the state variables, and the
// publication of content to the block's users.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/ImageListMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/SceneChangeMessage.h"
#include "runtime/Trace.h"
#include "server/access/CommThread.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Statistic.h"
#include "server/engine/EventLogic.h"

// Carries the event through its playtimes and sends what they produce to users and slaves. The
// public entry points at the end wrap their arguments in a task and queue it; the task then calls
// a method that must run on the event's own thread, and deletes itself. Advancing moves the block
// configuration on, tells the slaves, sets the default mode and only then begins the playtime,
// because the beginning reads that mode back. Beginning fills the playtime ids first, since the
// logger and the content generator take them from the fields. Outgoing messages go through one
// broadcast method, which stamps a clone and leaves the original alone.
class EventLogic::AdvancePlaytimeTask : public Task {
 public:
  explicit AdvancePlaytimeTask(EventLogic* event) : event_(event) {}
  void execute() override {
    event_->advancePlaytime();
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
};

// Keeps its own copy of the four state values, so the caller's may be gone by the time the task
// runs.
class EventLogic::UpdateStateTask : public Task {
 public:
  UpdateStateTask(EventLogic* event, const StateVariables& state, bool sendSceneChange, int32_t app,
                  int32_t show)
      : event_(event), state_(state), sendSceneChange_(sendSceneChange), app_(app), show_(show) {}
  void execute() override {
    // app_ holds an event id and show_ a playtime id; -1 in either lets updateStateVariables take
    // the current playtime's.
    event_->updateStateVariables(state_.segment, state_.round, state_.roundOffset, state_.scene,
                                 sendSceneChange_, app_, show_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  StateVariables state_;
  bool sendSceneChange_;
  int32_t app_;
  int32_t show_;
};

// Queued by the script's request to send content.
class ContentUpdateTask : public Task {
 public:
  ContentUpdateTask(const ContentIdentifier& identifier, int32_t dbid, EventLogic* event)
      : identifier_(identifier), dbid_(dbid), event_(event) {}
  void execute() override {
    event_->doPublishContent(identifier_, dbid_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  // Held by value: the caller passes a reference that need not outlive the queueing.
  ContentIdentifier identifier_;
  int32_t dbid_;
  EventLogic* event_;
};

class EventLogic::TearLogsTask : public Task {
 public:
  explicit TearLogsTask(EventLogic* event) : event_(event) {}
  void execute() override {
    event_->tearLogs();
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
};

// The mode and its start time change under one lock, so a reader that takes the same lock cannot
// pair a new mode with an old start. The statistics are optional and are set after the lock is
// released.
void EventLogic::updateCurrentMode(int32_t mode, const SystemTime& time) {
  lock();
  try {
    mode_ = mode;
    modeStart_ = time;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::updateCurrentMode");
  }
  // Reached after an exception too, because the catch above swallows it; leaving early would keep
  // the lock held.
  unlock();
  if (modeStat_ != nullptr) modeStat_->set(mode);
  if (modeStartStat_ != nullptr) modeStartStat_->set(time.text());
}

// Does the local part of a mode change and always returns 0. It neither checks the playtime nor
// tells the slaves; executeChangeMode does both around it.
int EventLogic::changeMode(int32_t mode, const SystemTime& time, int32_t jumpMs) {
  assertOnOwnerThread();
  const HVNString when = time.text();
  if (mgmtNode_ != nullptr) {
    log(2, "Changing mode to %d at %s.", mode, when.c_str());
    traceLog("EventLogic::changeMode() - Changing to segment " + std::to_string(mode) + " at " +
                 when.c_str(),
             1);
  }
  updateCurrentMode(mode, time);
  // Comes after updateCurrentMode, so whatever this wakes already finds the new mode in the event.
  eventState_.setModeAndWake(mode, time);
  logger_.changeSegment(mode, jumpMs);
  return 0;
}

// Returns 0 when the mode was changed, -1 when the command names another playtime and -2 when
// there is no current one. Nothing is changed or relayed in the last two cases.
int EventLogic::executeChangeMode(int32_t playtimeId, int32_t mode, const SystemTime& time) {
  assertOnOwnerThread();
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (playtime == nullptr) {
    log(0, "Unable to execute change mode to mode %d because there is no current playtime.", mode);
    return -2;
  }
  // A command can arrive after its playtime has been left: one for playtime 12 is refused once 13
  // is current, so it cannot disturb the new playtime's mode.
  if (playtime->getPlaytimeId() != playtimeId) {
    log(0, "Unable to execute change mode because it is not for the current playtime.");
    return -1;
  }
  changeMode(mode, time, 0);
  // Only a master passes the change on, with the same time text, so its slaves count the mode from
  // the same start and do not relay it again.
  if (isMaster_) {
    HVNString relay;
    relay.format("<change-mode mode=\"%d\" time=\"%s\"/>", mode, time.text().c_str());
    relayToSlaves(relay);
  }
  return 0;
}

void EventLogic::beginPlaytimeExecution() {
  assertOnOwnerThread();
  // Every change of the current playtime begins it: answers and results from here on count on
  // its own items.
  dropCachedItems();
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (playtime == nullptr) {
    log(1, "Unable to execute a playtime because there are no playtimes in the current block");
    return;
  }
  log(2, "Beginning execution of playtime %d.", playtime->getPlaytimeId());
  traceLog("EventLogic::beginPlaytimeExecution() - Executing playtime " +
               std::to_string(playtime->getPlaytimeId()),
           1);
  // Must precede the calls below that use playtimeId_, or they would start under the previous
  // playtime's id.
  initializePlaytimeVariables();
  // The caller has to set the mode before this method runs; advancePlaytime does so with
  // updateCurrentMode.
  const int32_t mode = getMode();
  logger_.startPlaytime(playtimeId_, mode, isMaster_);
  // A script still running or waiting (a block updated while it airs) would hold the new one
  // back for as long as it runs: it stops first.
  eventState_.abortScript();
  eventState_.setMode(mode, getModeStart());
  eventState_.updateScript(playtime->getEventScript());
  eventState_.processScript();
  contentGenerator_.updateScript(playtime->getContentGenerationScript(), kStartLoopLimit);
  contentGenerator_.processContent(blockId_, playtimeId_, playtime->getContentCollection());
  // A plan still being made is not waited for: the playtime begins on time, and its image list
  // follows when the plan is done.
  imageListAwaitsPlan_ = !playtime->isPlanned();
  if (!imageListAwaitsPlan_) buildImageList(playtime);
}

// Adds each medium of one planned item under the item's planned time.
class ImageListCreatorMediaItemIter : public ContentMediaIterator {
 public:
  ImageListCreatorMediaItemIter(ImageListMessage* imageList, ImageListMessage::PlaylistTime time)
      : imageList_(imageList), time_(time) {}
  void visit(const HVNString& path, const HVNString&, int16_t) override {
    imageList_->addImage(time_.first, time_.second, path);
  }

 private:
  ImageListMessage* imageList_;
  ImageListMessage::PlaylistTime time_;
};

// Walks the playlist and looks each planned item up in the playtime's content, handing its media
// to the iterator above.
class EventLogic::ImageListCreator : public PlaylistIterator {
 public:
  ImageListCreator(ImageListMessage* imageList, ContentCollection* content)
      : imageList_(imageList), content_(content) {}
  // The list's time is the step and the offset in whole seconds (as message stamps count them),
  // each as far as 16 bits hold it.
  void visit(Playlist::ContentTime time, Playlist::ContentItem item) override {
    ContentItemMessage* found = content_->borrowReference(ContentIdentifier(item.type, item.id));
    // A plan may name an item that the collection does not hold; it adds no image and the walk
    // goes on.
    if (found == nullptr) return;
    // Step 2 with an offset of 45500 ms becomes (2, 45). A step of 40000 is held at 32767, and so
    // is an offset of 40000 seconds. The offset is compared as unsigned, so it needs no lower
    // bound.
    const ImageListMessage::PlaylistTime at = {
        static_cast<int16_t>(std::clamp<int32_t>(time.step, INT16_MIN, INT16_MAX)),
        static_cast<int16_t>(std::min<uint32_t>(time.offset / 1000, INT16_MAX))};
    ImageListCreatorMediaItemIter media(imageList_, at);
    found->visitMedia(media);
    // Gives back the borrowed reference, and only after the media have been read from the item.
    content_->release(found);
  }

 private:
  ImageListMessage* imageList_;
  ContentCollection* content_;
};

// Replaces the list kept in imageList_, releasing the one before it. The new list stays in the
// field after sending, since broadcastMessage works on a clone.
void EventLogic::buildImageList(PlaytimeConfig* playtime) {
  if (imageList_ != nullptr) imageList_->release();
  imageList_ = new ImageListMessage();
  ImageListCreator creator(imageList_, &playtime->getContentCollection());
  playtime->getPlaylist().forEachItem(creator);
  log(2, "Publishing %s ", getMessageTypeName(imageList_->getType()));
  // Viewers load the playtime's images ahead from it; an empty list tells them nothing.
  if (imageList_->getImages().count() > 0) broadcastMessage(imageList_);
}

// Reports the plan's warnings whichever playtime it was made for, then builds the image list only
// if the current playtime is still waiting for this plan. If the plan for playtime 5 finishes when
// 6 is current, its warnings are reported but no list is sent.
void EventLogic::doPlaylistPlanned(int32_t playtimeId, const std::vector<HVNString>& warnings) {
  assertOnOwnerThread();
  for (const HVNString& warning : warnings) configReporter_.report(warning);
  configReporter_.flush(mgmtNode_);
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (!imageListAwaitsPlan_ || playtime == nullptr || playtime->getPlaytimeId() != playtimeId ||
      !playtime->isPlanned()) {
    return;
  }
  // Cleared before building, so a second notice for the same playtime does not send the list
  // again.
  imageListAwaitsPlan_ = false;
  buildImageList(playtime);
}

// Copies the current playtime's ids into the event under the lock. Without a current playtime both
// ids become 0.
void EventLogic::initializePlaytimeVariables() {
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  lock();
  try {
    eventId_ = playtime != nullptr ? playtime->getEventId() : 0;
    playtimeId_ = playtime != nullptr ? playtime->getPlaytimeId() : 0;
    if (playtimeNameStat_ != nullptr) {
      playtimeNameStat_->set(playtime != nullptr ? playtime->getPlaytimeName()
                                                 : HVNString("No current playtime."));
    }
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::initializePlaytimeVariables");
  }
  unlock();
  if (playtimeIdStat_ != nullptr) playtimeIdStat_->set(playtimeId_);
}

void EventLogic::advancePlaytime() {
  assertOnOwnerThread();
  // A slave's playtimes follow its master's commands.
  if (!isMaster_) return;
  // Taken once: the slaves' command and the mode's start here carry the same moment.
  SystemTime now = SystemTime::now();
  // A negative result leads to shutdown instead of a new playtime. With an interval of 60000 ms,
  // an advance at 20:00:00 schedules the end for 20:01:00 and sends the slaves that same time.
  if (blockConfig_.advancePlaytime() < 0) {
    SystemTime end = now;
    end.addMilliseconds(blockConfig_.getShutdownInterval());
    schedulePendingShutdown(end);
    HVNString relay;
    relay.format("<prepare-shutdown time=\"%s\"/>", end.text().c_str());
    relayToSlaves(relay);
    return;
  }
  // An earlier advance may have scheduled a shutdown; now that there is a playtime to run, it must
  // not end the event.
  cancelPendingShutdown();
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  HVNString relay;
  relay.format("<set-playtime playtime-id=\"%d\" time=\"%s\"/>", playtime->getPlaytimeId(),
               now.text().c_str());
  // Sent before the playtime begins here, so any relay caused by the beginning follows the command
  // that names the playtime.
  relayToSlaves(relay);
  updateCurrentMode(playtime->getDefaultMode(), now);
  beginPlaytimeExecution();
}

// Cancels the earlier shutdown first, so at most one is pending and pendingShutdown_ points to it.
void EventLogic::schedulePendingShutdown(const SystemTime& when) {
  cancelPendingShutdown();
  pendingShutdown_ = new ShutdownTask(this);
  scheduleTask(when, pendingShutdown_);
}

void EventLogic::cancelPendingShutdown() {
  if (pendingShutdown_ == nullptr) return;
  // Taken back before it is deleted: a removed task is neither running nor due any more.
  cancelScheduledTask(pendingShutdown_);
  delete pendingShutdown_;
  // Cleared so that a second cancel finds nothing and does not delete the task twice.
  pendingShutdown_ = nullptr;
}

// Does nothing when the event has no slave links, so callers need not check.
void EventLogic::relayToSlaves(const HVNString& text) {
  if (coordServer_ != nullptr) coordServer_->sendMessage(text);
}

// Stores, logs and shows the new state in every case; the users are told only when sendSceneChange
// is set.
void EventLogic::updateStateVariables(int32_t segment, int32_t round, int32_t roundOffset,
                                      int32_t scene, bool sendSceneChange, int32_t app,
                                      int32_t show) {
  assertOnOwnerThread();
  segment_ = segment;
  round_ = round;
  roundOffset_ = roundOffset;
  scene_ = scene;
  if (segmentStat_ != nullptr) segmentStat_->set(segment);
  if (roundStat_ != nullptr) roundStat_->set(round);
  if (roundOffsetStat_ != nullptr) roundOffsetStat_->set(roundOffset);
  if (sceneStat_ != nullptr) sceneStat_->set(scene);
  logger_.logSceneChange(segment, round, roundOffset, scene);
  log(2, "Updating state variables: segment = %d, round = %d, round offset = %d, scene = %d.",
      segment, round, roundOffset, scene);
  if (!sendSceneChange) return;
  if (PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime()) {
    // With app -1 and show 12 during a playtime of event 4, the message carries 4 and 12. Ids
    // other than -1 are sent as given.
    if (app == -1) app = playtime->getEventId();
    if (show == -1) show = playtime->getPlaytimeId();
  }
  auto* sceneChange = new SceneChangeMessage(blockConfig_.getBlockId(), app, show, segment, round,
                                             roundOffset, scene);
  broadcastMessage(sceneChange);
  // Drops this method's own reference; the broadcast sent a clone.
  sceneChange->release();
}

void EventLogic::doPublishContent(const ContentIdentifier& identifier, int32_t dbid) {
  assertOnOwnerThread();
  const char* typeName = getMessageTypeName(identifier.getType());
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (playtime == nullptr) {
    log(0, "Unable to publish content of type %s because there is no active playtime.", typeName);
  }
  // Without a playtime the item is null as well, so both cases leave through the check below.
  ContentItemMessage* item =
      playtime != nullptr ? playtime->getContentCollection().borrowReference(identifier) : nullptr;
  if (item == nullptr) {
    log(0, "Unable to publish %s, id %d, because it doesn't exist in the content collection.",
        typeName, identifier.getId());
    return;
  }
  log(2, "Publishing %s, id %d.", getMessageTypeName(item->getType()), identifier.getId());
  // Each channel on its own: one that fails must not keep the item from the others.
  try {
    broadcastMessage(item);
  } catch (...) {
    writeCrashLine("Crashed broadcasting content in doPublishContent");
  }
  publishToSubscribers(item);
  logger_.logContent(dbid, identifier.getType(), identifier.getId());
  // The item may not be used after this, which is why the poll step below works from the
  // identifier.
  playtime->getContentCollection().release(item);
  // Publishing a poll also prepares its results through initializePoll. Publishing the same poll
  // again therefore resets its votes again.
  if (identifier.getType() == OVMessage::kPoll) {
    try {
      initializePoll(identifier.getId());
    } catch (...) {
      writeCrashLine("Crashed preparing poll results in doPublishContent");
    }
  }
}

void EventLogic::broadcastMessage(OVMessage* message) {
  assertOnOwnerThread();
  if (blockConfig_.getCurrentPlaytime() == nullptr) {
    log(0,
        "A message of type %s could not be sent because the current playtime is null.  Are "
        "there any playtimes in this block?",
        getMessageTypeName(message->getType()));
    return;
  }
  // The stamp goes on a clone because the original may belong to the content collection or be the
  // kept image list, and may be sent again later.
  OVMessage* copy = message->clone();
  if (copy == nullptr) return;
  try {
    stampMessage(copy);
    traceLog(
        "EventLogic::broadcastMessage() - Sending message " + std::to_string(message->getType()),
        1);
    // With no CommThread instance the message goes nowhere, without a log line.
    if (CommThread* comm = CommThread::peekInstance()) {
      comm->broadcast(copy, blockConfig_.getBlockId());
    }
  } catch (...) {
    writeCrashLine("Crashed broadcasting content to IP users in broadcastMessage()");
  }
  // Runs after a failed broadcast too, so the clone is released on both paths.
  copy->release();
}

void EventLogic::tearLogs() {
  assertOnOwnerThread();
  logger_.openLogFile();
}

// Returns before anything is published; a missing playtime or item shows only in the log when the
// task runs.
void EventLogic::publishContent(const ContentIdentifier& identifier, int32_t dbid) {
  queueTask(new ContentUpdateTask(identifier, dbid, this));
}

void EventLogic::updateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                             bool distribute, int32_t playtimeId, int32_t eventId) {
  // The two ids change places here: the task takes the event id first. A call with playtimeId 7
  // and eventId 3 becomes app 3 and show 7.
  queueTask(new UpdateStateTask(this, {segment, round, roundOffset, scene}, distribute, eventId,
                                playtimeId));
}

void EventLogic::queueResetPoints() { queueTask(new ResetPointsTask(this)); }

void EventLogic::queueTearLogs() { queueTask(new TearLogsTask(this)); }

// Whether this server is a master is checked when the task runs, not here; on a slave the task
// does nothing.
void EventLogic::queueAdvancePlaytime() { queueTask(new AdvancePlaytimeTask(this)); }
