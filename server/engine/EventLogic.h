// EventLogic: one running block on this server, with its own thread, users, scoring and node;
// and XMLCallback, the receiver of its command replies.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messaging/MessageHandler.h"
#include "messaging/OVMessage.h"
#include "runtime/HVNString.h"
#include "runtime/LogRateLimit.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "runtime/THashTable.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"
#include "server/engine/ATVEFContentGenerator.h"
#include "server/engine/BlockConfig.h"
#include "server/engine/BlockConfigReporter.h"
#include "server/engine/ContentCollection.h"
#include "server/engine/EventScriptTarget.h"
#include "server/engine/EventState.h"
#include "server/engine/Logger.h"
#include "server/engine/SlaveRelay.h"
#include "server/engine/UserData.h"

namespace AdvXMLParser {
class Document;
class Element;
}  // namespace AdvXMLParser

class Command;
class ContentItemMessage;
class ImageListMessage;
class IntStatistic;
class LeaderBoardMessage;
class Statistic;
class LoginMessage;
class MgmtNode;
class OVDSSHandle;
class PollResultsMessage;
class QuestionMessage;
class TextStatistic;
class UserSession;

// Receives the one reply text of a command; called on the event's thread, at most once. Shared:
// the event holds it until the command has run, so a caller that stopped waiting may let go.
class XMLCallback {
 public:
  virtual ~XMLCallback() = default;
  virtual void handleXml(const HVNString& text) = 0;
};

// Everything that changes the event runs on its own reactor thread: its tasks, its users'
// messages and its commands. Other threads only queue work (the operations marked "any thread")
// or read, under the event's lock, the fields it guards: block id and name, playtime id, mode,
// mode start and the kept documents.
//
// Reference counted: the count starts at 1, the reference of the event's own life, which its
// shutdown gives up exactly once. At 0 the registry deletes the event on the registry's thread.
//
// A block airs in playtimes. Each runs its event script on the event's script host and moves
// through modes, at its segment times or on command; the script publishes the playtime's content
// and sets the state variables. A master advances to the next playtime when the script ends and
// shuts down a "shutdown-interval" after the last one.
class EventLogic : public Reactor, public MessageHandler, public EventScriptTarget {
 public:
  // The placeholder address that clients send when the user gave none: no mail goes there.
  static constexpr char kNoEmailAddress[] = "noemail@none.invalid";
  static constexpr int kUserBuckets = 1024;
  // A playtime's content generator starts with this loop limit; an update of the playtime
  // brings the configured "infinite-loop-scalar".
  static constexpr int32_t kStartLoopLimit = 50000;

  // Gives up the event's own reference; queued by the operator's end and by scheduled ends.
  class ShutdownTask;
  // Resets the points of score type 0 on the event's thread (the event script's reset).
  class ResetPointsTask;
  // Moves a master to its next playtime, or towards its end after the last one.
  class AdvancePlaytimeTask;
  // Sets the state variables, and broadcasts the scene change when asked.
  class UpdateStateTask;
  // Computes this server's part of a poll's results or of a leaderboard.
  class CalcLocalResultsTask;
  // Starts a new event log file.
  class TearLogsTask;
  class ImageListCreator;
  // A master's merge of every server's part of a poll's results or of a leaderboard.
  class AggregateTask;

  // The state variables that an event script sets.
  struct StateVariables {
    int32_t segment = 0;
    int32_t round = 0;
    int32_t roundOffset = 0;
    int32_t scene = 0;
  };

  // Made by EventRegistry::createEvent, which starts the thread; the document is applied as the
  // thread's first task. asMaster is not used: the role follows from the document.
  EventLogic(std::unique_ptr<AdvXMLParser::Document> document, bool asMaster, bool shipLogs,
             bool useSlaves);
  // Registry's thread: stops the event's thread first, then tears down every user's session.
  ~EventLogic() override;

  // Any thread.
  void addRef();
  // Any thread. At 0 the registry deletes the event.
  void release();
  // Any thread: adds a reference unless the count has reached 0; an ended event stays ended.
  bool tryAddRef();
  // Any thread: gives up the reference of the event's own life; later calls do nothing.
  void releaseOwnLife();
  int32_t getReferenceCount() const { return referenceCount_.load(); }

  // Any thread, read under the event's lock.
  int32_t getBlockId();
  HVNString getBlockName();
  int32_t getPlaytimeId();
  int32_t getMode();
  SystemTime getModeStart();

  // Any thread: the block configuration's answer, read on the subscription service's thread.
  bool isAuthorizedSubscriber(const HVNString& name);
  // Any thread: every passive client is authorised.
  bool isAuthorizedPassiveClient(const HVNString& name);

  // Any thread: takes a reference on the session and queues the message on the event's thread.
  void handleMessage(OVMessage* message, UserSession* session);
  // Any thread: queues the command; its reply, if any, goes to callback (may be null).
  void handleXmlMessage(std::unique_ptr<AdvXMLParser::Document> document,
                        std::shared_ptr<XMLCallback> callback);
  // Any thread: queues a copy of name and identifier for doAssignPulledContent.
  void assignPulledContent(const HVNString& name, const ContentIdentifier& identifier);
  // Any thread: the operator's end of the event, at once.
  void queueShutdown();
  // Any thread but the event's own: ends its thread and its script host's, for an event that
  // must stop before it can be deleted (held at shut-down past the wait).
  void stopThreads();
  // Any thread (a slave link about to connect): the document that makes a new slave follow this
  // event: the event's place in the show, then every kept command in arrival order. 0; -1, and
  // text left empty, when it would be larger than a link's frame may be.
  int createStartMessage(HVNString& text);
  // Any thread (a master's link, before it makes an event): whether the start message gives an
  // event a playtime to run: its block, under the block id it names, or a later playtime
  // document holds the playtime it names.
  static bool namesPlaytimeToRun(const AdvXMLParser::Element& startMessage);
  // Any thread: the operators' slave servers, queued on the event's thread. index is the
  // slave's place in the block configuration.
  void addSlaveServer(const HVNString& name, const HVNString& address, uint16_t port,
                      int32_t serverId);
  void removeSlaveServer(int32_t index);

  // Event's thread, from OVMessage::execute: runs the handler of the message's type and
  // releases the session reference.
  void processUserMessage(OVMessage* message, UserSession* session) override;
  void doHandleXmlMessage(std::unique_ptr<AdvXMLParser::Document> document, XMLCallback* callback);
  void doAssignPulledContent(const NoCaseHVNString& name, const ContentIdentifier& identifier);
  void resetPoints();
  void sendMail(UserData* user, int32_t templateId);
  // Event's thread; the caller keeps its reference.
  void broadcastMessage(OVMessage* message);
  // Event's thread: mode and its start under the lock, then the mode statistics.
  void updateCurrentMode(int32_t mode, const SystemTime& time);
  // Event's thread: the new mode takes effect at once, with `time` as its start (which may lie
  // ahead); the script hears of it. jumpMs is the offset into the segment for the event log.
  int changeMode(int32_t mode, const SystemTime& time, int32_t jumpMs);
  // Event's thread, from a segment time: 0; -1 when the change is for another playtime, -2
  // without a current playtime.
  int executeChangeMode(int32_t playtimeId, int32_t mode, const SystemTime& time);
  // Event's thread: on a master, the next playtime begins at once, or after the last one the
  // event's end is scheduled a "shutdown-interval" ahead.
  void advancePlaytime();
  // Event's thread. app and show -1 stand for the current playtime's event id and id.
  void updateStateVariables(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                            bool sendSceneChange, int32_t app, int32_t show);
  // Event's thread: sends the item of the current playtime's store to every channel of the
  // block's users; a poll also starts its results afresh.
  void doPublishContent(const ContentIdentifier& identifier, int32_t dbid);
  // Event's thread: the poll's results item becomes the cached one, its votes reset.
  void initializePoll(int32_t pollId);
  // Event's thread: this server's part of a poll's results or of a leaderboard; a master
  // stores it and merges every server's part after the playtime's aggregation delay, a slave
  // sends it to its master.
  void calcLocalPollResults(int32_t pollId, bool distribute, int32_t dbid);
  void calcLocalLeaders(int32_t leaderboardId, bool distribute, int32_t dbid);
  // Event's thread, on a master: the merged results, published as a content command.
  void aggregateSystemPollResults(int32_t pollId, bool distribute, int32_t dbid);
  void aggregateSystemLeaders(int32_t leaderboardId, bool distribute, int32_t dbid);
  // Event's thread: another server's part, as its link delivers it (root "poll-results" or
  // "leaders").
  void handleSlavePollResults(AdvXMLParser::Element* root);
  void handleSlaveLeaders(AdvXMLParser::Element* root);
  // Event's thread: every user's rank on a leaderboard that ranks all users, sent to each.
  void calcUserRanks(LeaderBoardMessage* leaderboard, bool distribute, int32_t dbid);
  // Event's thread: a master's links to its slaves, owned by the event from here on; null
  // drops them. A master gets its own when it starts; tests put theirs in its place.
  void attachSlaveRelay(std::unique_ptr<SlaveRelay> relay);
  // Any thread: a peer that joined by itself (a passive server, holding a reference the master
  // gives up by its shutdown), listed on the event's thread by a master's links under the next
  // negative key; without them (not a master, or ended) it is shut down.
  void attachSlaveServer(SlaveServer* peer);
  // Any thread: a peer that left the coordination thread's care goes off the master's list on
  // the event's thread, whichever links the event has by then, and is shut down.
  void detachSlaveServer(SlaveServer* peer);
  // Any thread: a slave's link to its master, attached or let go on the event's thread. A new
  // link shuts the one before down; a detach counts only for the attached link, which it shuts
  // down. A link that can no longer be attached (the event has ended) is shut down.
  void registerCoordClient(MasterLink* client);
  void unregisterCoordClient(MasterLink* client);
  // Any thread: a master's link, with its start message, for this running event. On the
  // event's thread a master refuses it (a line on its node names the peer) and lets the link
  // go; any other event attaches it and applies the start message.
  void joinMasterLink(MasterLink* client, const std::string& peer,
                      std::unique_ptr<AdvXMLParser::Document> startMessage);
  // Any thread: a command document from a master's link, applied on the event's thread only
  // while that link is the attached one (a refused or replaced link's commands are dropped).
  void handleMasterDocument(MasterLink* client, std::unique_ptr<AdvXMLParser::Document> document);
  // Any thread: a passive server's results ("poll-results" or "leaders"), applied on a master's
  // thread only when they speak for no other server of the block: neither this one nor a
  // configured slave.
  void handlePassiveResults(std::unique_ptr<AdvXMLParser::Document> document);
  // The address of the master's link that made the event, for the cap on the slave events that
  // one peer may make; 0 for an event made otherwise. Set once, before any other link can find
  // the event.
  void setStartedBy(uint32_t address) { startedBy_.store(address); }
  uint32_t getStartedBy() const { return startedBy_.load(); }
  // Event's thread.
  void tearLogs();

  // Any thread: what the event script asks of the event, queued on the event's thread.
  void publishContent(const ContentIdentifier& identifier, int32_t dbid) override;
  void updateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                   bool distribute, int32_t playtimeId, int32_t eventId) override;
  void calcLocalResults(const ContentIdentifier& identifier, bool distribute,
                        int32_t dbid) override;
  void queueResetPoints() override;
  void queueTearLogs() override;
  void queueAdvancePlaytime() override;
  // Event's thread: the stamps of a message for users, the mode and the whole seconds since it
  // began, each in its low 16 bits.
  void stampMessage(OVMessage* message);

  // Event's thread: the node with its statistics and commands under the registry's master or
  // slave node.
  void configureMgmt(bool isMaster);
  void removeMgmt();
  // Event's thread: the operator's promotion of a slave to the block's master. An event that is
  // no longer a slave (promoted already, or never one) stays as it is.
  void promoteToMaster();
  // Event's thread: one load report.
  void updateLoad();

  // Any thread (passive servers ask before they join).
  bool isMaster() const { return isMaster_; }
  // Event's thread: state for the event's own code and for tests.
  bool isSlave() const { return isSlave_; }
  bool isConfigured() const { return configured_; }
  BlockConfig& getBlockConfig() { return blockConfig_; }
  Logger& getLogger() { return logger_; }
  MgmtNode* getMgmtNode() const { return mgmtNode_; }
  int32_t userCount() const { return users_.count(); }
  // The user with that unique id, or null.
  UserData* findUser(uint32_t uniqueId);
  int32_t keptDocumentCount();
  int32_t getEventId() const { return eventId_; }
  int32_t getLoadInterval() const { return updateLoadTask_.getInterval(); }
  int32_t pulledContentCount() const { return pulledContent_.count(); }
  StateVariables getStateVariables() const { return {segment_, round_, roundOffset_, scene_}; }
  bool hasPendingShutdown() const { return pendingShutdown_ != nullptr; }
  EventState& getEventState() { return eventState_; }

 private:
  class InitEventTask;
  class PlaylistPlannedTask;
  class HandleXMLTask;
  class AssignPulledContentTask;
  class AddSlaveServerTask;
  class RemoveSlaveServerTask;
  class RegisterCoordClientTask;
  class JoinMasterLinkTask;
  class MasterDocumentTask;
  class PassiveResultsTask;
  class AttachSlaveServerTask;
  struct CommandEntry;
  static const CommandEntry kCommands[];

  // The node's statistics, in the order consoles show them (null before configureMgmt).
  std::array<Statistic*, 9> nodeStatistics() const;

  // Embedded in the event: reports the load, then comes back after its interval.
  class UpdateLoadTask : public Task {
   public:
    void setOwner(EventLogic* owner, int32_t interval) {
      owner_ = owner;
      interval_ = interval;
    }
    int32_t getInterval() const { return interval_; }
    void execute() override;
    // Never deleted: it lives in the event.
    void cancel() override {}

   private:
    EventLogic* owner_ = nullptr;
    int32_t interval_ = 0;
  };

  using Handler = void (EventLogic::*)(OVMessage* message, UserSession* session);
  struct HandlerEntry {
    OVMessage::MessageType type;
    Handler handler;
  };
  static const HandlerEntry kHandlers[];

  void init() override {}
  void uninit() override {}
  void assertOnOwnerThread() const;

  void doInitEvent(std::unique_ptr<AdvXMLParser::Document> document);
  // Dispatches on the root's name; true when the document is kept.
  bool handleXmlCommand(AdvXMLParser::Element* root, XMLCallback* callback);
  void keepDocument(std::unique_ptr<AdvXMLParser::Document> document);
  void reply(XMLCallback* callback, const HVNString& text);
  // The commands; each reads its root element and replies when the command has a reply.
  void handleBlock(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleStartMessage(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleContent(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleAggregateCommand(AdvXMLParser::Element* root, XMLCallback* callback);
  void handlePollResultsCommand(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleLeadersCommand(AdvXMLParser::Element* root, XMLCallback* callback);
  void handlePlaytimeUpdate(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleDeletePlaytime(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleSetPlaytime(AdvXMLParser::Element* root, XMLCallback* callback);
  void handlePrepareShutdown(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleChangeMode(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleJump(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleLoadRequest(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleLoadUpdate(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleAddSlave(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleRemoveSlave(AdvXMLParser::Element* root, XMLCallback* callback);
  void handleTearLogs(AdvXMLParser::Element* root, XMLCallback* callback);
  // The current playtime's store updated from the element: the item it serves now, or null
  // (without a current playtime, logged with the text).
  ContentItemMessage* updateCurrentStore(AdvXMLParser::Element* element,
                                         const char* noPlaytimeText);
  void handleContentUpdate(AdvXMLParser::Element* element, XMLCallback* callback, bool distribute,
                           int32_t dbid);
  void handleAggregate(AdvXMLParser::Element* element, XMLCallback* callback, bool distribute,
                       int32_t dbid);
  void doAddSlave(const HVNString& name, const HVNString& address, uint16_t port, int32_t serverId);
  void doRemoveSlave(int32_t index);
  void doRegisterCoordClient(MasterLink* client, bool attach);
  void doJoinMasterLink(MasterLink* client, const std::string& peer,
                        std::unique_ptr<AdvXMLParser::Document> startMessage);
  void doHandlePassiveResults(std::unique_ptr<AdvXMLParser::Document> document);
  // A start message that leaves the event without a role ends it: it would run nothing, and
  // show on no node.
  void endWithoutRole(int32_t playtimeId);
  // Shuts the master link down and forgets it.
  void dropCoordClient();
  // A new master's links to the block's slaves, on the coordination thread of the process
  // (none in a process without one).
  void startSlaveLinks();
  void initializeAsSlave();
  void deleteKeptDocuments();
  // Queues the merge of every server's part at now + the playtime's aggregation delay.
  void scheduleAggregation(const ContentIdentifier& identifier, bool distribute, int32_t dbid);
  // The merged item as a "content" command of this event, and the users of the whole system.
  void publishAggregate(ContentItemMessage* item, bool distribute, int32_t dbid);
  // The item to the block's subscription clients, when the service runs; xml is its text, when
  // the caller has written it already. Its text is written inside the channel's guard, so that a
  // failure there, too, keeps the item from no other channel.
  void publishToSubscribers(ContentItemMessage* item, const HVNString* xml = nullptr);
  int32_t systemLoad();
  void initializeBlockVariables();
  void initializeAsMaster();
  void beginPlaytimeExecution();
  void initializePlaytimeVariables();
  // The image list of the current playtime's planned media, made afresh.
  void buildImageList(PlaytimeConfig* playtime);
  // A planning run of that playtime has ended: its warnings go to the node, and a current
  // playtime that began before its plan was made gets its image list now.
  void doPlaylistPlanned(int32_t playtimeId, const std::vector<HVNString>& warnings);
  // Schedules the event's end, replacing a pending one, which is taken back and deleted.
  void schedulePendingShutdown(const SystemTime& when);
  void cancelPendingShutdown();
  // Hands a command text to the slaves of a master.
  void relayToSlaves(const HVNString& text);
  void deleteStatistics();

  // The user handlers; each finds its user through the session.
  void handleLoginMessage(OVMessage* message, UserSession* session);
  void handlePollResponseMessage(OVMessage* message, UserSession* session);
  void handleQuestionResponseMessage(OVMessage* message, UserSession* session);
  void handleLogUserDataMessage(OVMessage* message, UserSession* session);
  void handleLogoutMessage(OVMessage* message, UserSession* session);
  void handleIncrementPointsMessage(OVMessage* message, UserSession* session);
  void handleLostUserMessage(OVMessage* message, UserSession* session);
  void handleIdentityUpdateMessage(OVMessage* message, UserSession* session);
  void handlePulledContentRequestMessage(OVMessage* message, UserSession* session);
  // Logout and loss: the user leaves the table; the session is torn down in every case.
  void removeUser(UserSession* session, bool lost);
  // Logs at level 1 that a message came from a session without a user, and tears it down.
  void rejectUnknownUser(UserSession* session, const char* text);
  // Takes the user out of the table, unbinds the session and deletes the record.
  void dropUser(UserData* user);
  // Lets go of the cached poll results, question and leaderboard: they are items of the store of
  // the playtime that was current when they were fetched.
  void dropCachedItems();
  // Makes the cached item of that type and id the one of the current playtime's store, unless
  // it is already (refresh) or in any case (fetch). Null when the store has no such item.
  template <typename T>
  T* refreshCachedItem(T*& cached, int32_t type, int32_t id) {
    return cached != nullptr && cached->getItemID() == id ? cached
                                                          : fetchCachedItem(cached, type, id);
  }
  template <typename T>
  static void dropCachedItem(T*& cached) {
    if (cached != nullptr) cached->release();
    cached = nullptr;
  }
  template <typename T>
  T* fetchCachedItem(T*& cached, int32_t type, int32_t id) {
    dropCachedItem(cached);
    PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
    if (playtime == nullptr) return nullptr;
    ContentCollection& store = playtime->getContentCollection();
    ContentItemMessage* item = store.safeBorrow(ContentIdentifier(type, id));
    cached = dynamic_cast<T*>(item);
    // An item of another class under this key is no item of this kind.
    if (cached == nullptr) store.release(item);
    return cached;
  }
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A line caused by a client's bad input, under the event's limit for such lines.
  void logClientFault(int level, const HVNString& text);

  std::atomic<bool> isMaster_{false};
  bool isSlave_ = false;
  bool shipLogs_;
  bool useSlaves_;
  // The kept documents' texts, each written once when kept, so that a start message only joins
  // them; guarded by the event's lock, as is their total length.
  TList<HVNString> keptDocuments_;
  int64_t keptBytes_ = 0;
  std::atomic<uint32_t> startedBy_{0};
  std::atomic<bool> configured_{false};  // read by other threads' event lists
  BlockConfig blockConfig_;
  UserHashFunc userHashFunc_;
  THashTable<unsigned int, UserData*> users_{&userHashFunc_, kUserBuckets};  // owns the records
  UniqueIdSequence uniqueIds_;
  MgmtNode* mgmtNode_ = nullptr;
  LogRateLimit clientFaultLines_;
  IntStatistic* serverLoadStat_ = nullptr;
  IntStatistic* playtimeIdStat_ = nullptr;
  IntStatistic* modeStat_ = nullptr;
  IntStatistic* segmentStat_ = nullptr;
  IntStatistic* roundStat_ = nullptr;
  IntStatistic* roundOffsetStat_ = nullptr;
  IntStatistic* sceneStat_ = nullptr;
  TextStatistic* playtimeNameStat_ = nullptr;
  TextStatistic* modeStartStat_ = nullptr;
  Command* promoteCommand_ = nullptr;  // a slave's only
  Command* killCommand_ = nullptr;
  HVNString blockName_;  // guarded by the event's lock
  int32_t blockId_ = 0;  // guarded by the event's lock
  int32_t eventId_ = 0;
  int32_t playtimeId_ = 0;  // guarded by the event's lock
  int32_t mode_ = 0;        // guarded by the event's lock
  int32_t roundOffset_ = 0;
  int32_t round_ = 0;
  int32_t segment_ = 0;
  int32_t scene_ = 0;
  SystemTime modeStart_;                                             // guarded by the event's lock
  TLookupList<NoCaseHVNString, ContentItemMessage*> pulledContent_;  // one reference each
  PollResultsMessage* cachedPollResults_ = nullptr;                  // counted reference
  QuestionMessage* cachedQuestion_ = nullptr;                        // counted reference
  LeaderBoardMessage* cachedLeaderboard_ = nullptr;                  // counted reference
  std::unique_ptr<SlaveRelay> coordServer_;                          // a master's slave links
  std::unique_ptr<OVDSSHandle> ovdssHandle_;  // the block in the subscription service
  MasterLink* coordClient_ = nullptr;  // a slave's master link; shut down before it is dropped
  Logger logger_;
  BlockConfigReporter configReporter_;
  std::atomic<int32_t> referenceCount_{1};
  std::atomic<bool> ownLifeReleased_{false};
  UpdateLoadTask updateLoadTask_;
  ShutdownTask* pendingShutdown_ = nullptr;  // the one scheduled end; deleted when replaced
  ImageListMessage* imageList_ = nullptr;    // counted reference
  bool imageListAwaitsPlan_ = false;         // the current playtime began before its plan was made
  // Its thread reads only copies of the event's content: it may go after the event script host.
  ATVEFContentGenerator contentGenerator_;
  // Last: its thread calls into the event, so it stops and goes before the rest of the event.
  EventState eventState_;
};

class EventLogic::ShutdownTask : public Task {
 public:
  explicit ShutdownTask(EventLogic* event) : event_(event) {}
  // On the event's thread; the pending end forgets itself before it goes.
  void execute() override;
  // An end that can no longer run on the event's thread still ends the event.
  void cancel() override { execute(); }

 private:
  EventLogic* event_;
};

class EventLogic::ResetPointsTask : public Task {
 public:
  explicit ResetPointsTask(EventLogic* event) : event_(event) {}
  void execute() override;
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
};
