// EventLogic: the command documents, their replies and relays, the kept documents, the roles
// they give the event, and the start message of a new slave.
#include <cstdlib>
#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/XmlFields.h"
#include "runtime/ConnectedSocket.h"
#include "runtime/NumberText.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

using AdvXMLParser::Document;
using AdvXMLParser::Element;

namespace {

const char* trueOrFalse(bool value) { return value ? "true" : "false"; }

int32_t numberAttribute(const Element* element, const char* name) {
  return atoiSaturating(element->getAttribute(name).c_str());
}

bool boolAttribute(const Element* element, const char* name) {
  return parseBool(element->getAttribute(name));
}

// The first child element, or the null element.
Element* firstChild(Element* root) {
  // The loop returns on its first pass. An element without children gives Element::null() instead
  // of a null pointer, so handleContentUpdate and handleAggregate can still ask the result for its
  // name when they log a failure.
  for (Element* child : root->elements()) return child;
  return Element::null();
}

// The element is written without its document's declaration, so the text can stand inside another
// document or go out as a relay.
HVNString xmlText(const Element* element) {
  HVNString text;
  element->write(text);
  return text;
}

bool isNamed(const Element* element, const char* name) {
  return element->getName() == HVNString(name);
}

// Whether the element is a playtime document for that id.
bool isPlaytime(const Element* element, int32_t playtimeId) {
  return isNamed(element, "playtime") && numberAttribute(element, "playtime-id") == playtimeId;
}

// Whether a start message, or one nested in it as a promoted slave replays it (the parser
// bounds the depth), holds the block under blockId with that playtime, or the playtime as a
// later document of its own.
bool holdsPlaytime(const Element* startMessage, int32_t blockId, int32_t playtimeId) {
  for (const Element* child : startMessage->elements()) {
    if (isPlaytime(child, playtimeId)) return true;
    // The ids passed down stay those of the outermost message; the ids a nested message carries
    // itself are not consulted.
    if (isNamed(child, "start-message") && holdsPlaytime(child, blockId, playtimeId)) return true;
    // Blocks with another id are skipped, so a playtime counts inside a block only if that block
    // is the named one. With block-id 5 and playtime-id 12, playtime 12 inside block 6 does not
    // match, while a playtime 12 standing directly under the message matched above whatever its
    // block.
    if (!isNamed(child, "block") || numberAttribute(child, "block-id") != blockId) continue;
    for (const Element* playtimes : child->elements("playtimes")) {
      for (const Element* playtime : playtimes->elements()) {
        if (isPlaytime(playtime, playtimeId)) return true;
      }
    }
  }
  return false;
}

HVNString itemXml(OVMessage* item) {
  HVNString text;
  item->toXMLString(text);
  return text;
}

}  // namespace

// keep: whether the document stays among the kept ones that a new slave's start message
// replays.
struct EventLogic::CommandEntry {
  const char* name;
  void (EventLogic::*handler)(Element* root, XMLCallback* callback);
  // handleXmlCommand returns this flag by the command's name alone, whatever the handler did with
  // the document.
  bool keep;
};

// A command is looked up here by its root element's name. Those that move the event within the
// show, such as set-playtime, change-mode and jump, need not be kept: createStartMessage writes
// the current playtime, mode and mode start as attributes of its own.
const EventLogic::CommandEntry EventLogic::kCommands[] = {
    {"block", &EventLogic::handleBlock, true},
    {"start-message", &EventLogic::handleStartMessage, true},
    {"content", &EventLogic::handleContent, true},
    {"aggregate", &EventLogic::handleAggregateCommand, false},
    {"poll-results", &EventLogic::handlePollResultsCommand, false},
    {"leaders", &EventLogic::handleLeadersCommand, false},
    {"playtime", &EventLogic::handlePlaytimeUpdate, true},
    {"delete-playtime", &EventLogic::handleDeletePlaytime, true},
    {"set-playtime", &EventLogic::handleSetPlaytime, false},
    {"prepare-shutdown", &EventLogic::handlePrepareShutdown, false},
    {"change-mode", &EventLogic::handleChangeMode, false},
    {"jump", &EventLogic::handleJump, false},
    {"load-request", &EventLogic::handleLoadRequest, false},
    {"load-update", &EventLogic::handleLoadUpdate, false},
    {"add-slave", &EventLogic::handleAddSlave, true},
    {"remove-slave", &EventLogic::handleRemoveSlave, true},
    {"tear-logs", &EventLogic::handleTearLogs, false},
};

// Carries a document to the event's own thread. The task owns the document and shares the
// callback, so both last until it runs. It holds the event as a plain pointer, so the event must
// outlive it. Either execute or cancel ends the task by deleting it, so just one of them may be
// called, and once; after cancel the document is dropped and no reply is given.
class EventLogic::HandleXMLTask : public Task {
 public:
  HandleXMLTask(EventLogic* event, std::unique_ptr<Document> document,
                std::shared_ptr<XMLCallback> callback)
      : event_(event), document_(std::move(document)), callback_(std::move(callback)) {}
  void execute() override {
    // The callback is lent as a raw pointer for the length of this call. A handler that kept it
    // would hold a dangling pointer once the task lets go of its share.
    event_->doHandleXmlMessage(std::move(document_), callback_.get());
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  std::unique_ptr<Document> document_;
  std::shared_ptr<XMLCallback> callback_;
};

// Keeps the name and address as members, not as references, because the caller's strings may be
// gone by the time the task runs.
class EventLogic::AddSlaveServerTask : public Task {
 public:
  AddSlaveServerTask(EventLogic* event, const HVNString& name, const HVNString& address,
                     uint16_t port, int32_t serverId)
      : event_(event), name_(name), address_(address), port_(port), serverId_(serverId) {}
  void execute() override {
    event_->doAddSlave(name_, address_, port_, serverId_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  HVNString name_;
  HVNString address_;
  uint16_t port_;
  int32_t serverId_;
};

// The number carried here is the slave's index in the block configuration, not its server-id;
// handleRemoveSlave shows the step from one to the other.
class EventLogic::RemoveSlaveServerTask : public Task {
 public:
  RemoveSlaveServerTask(EventLogic* event, int32_t index) : event_(event), index_(index) {}
  void execute() override {
    event_->doRemoveSlave(index_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  int32_t index_;
};

// Returns at once; the work and the reply come later, when the queued task calls
// doHandleXmlMessage on the owner thread.
void EventLogic::handleXmlMessage(std::unique_ptr<Document> document,
                                  std::shared_ptr<XMLCallback> callback) {
  queueTask(new HandleXMLTask(this, std::move(document), std::move(callback)));
}

void EventLogic::addSlaveServer(const HVNString& name, const HVNString& address, uint16_t port,
                                int32_t serverId) {
  queueTask(new AddSlaveServerTask(this, name, address, port, serverId));
}

void EventLogic::removeSlaveServer(int32_t index) {
  queueTask(new RemoveSlaveServerTask(this, index));
}

// Runs the command's handler first and then, for a kept document, does what must follow it:
// storing the text and, for a block or a start message, taking the role of master or slave.
// Documents that are not kept leave at the handler's return, so they change neither the list nor
// configured_.
void EventLogic::doHandleXmlMessage(std::unique_ptr<Document> document, XMLCallback* callback) {
  assertOnOwnerThread();
  if (document == nullptr) return;
  Element* root = document->getRoot();
  if (!handleXmlCommand(root, callback)) return;
  // A copy is needed because the root belongs to the document, which keepDocument takes over and
  // frees; root must not be used after that call.
  const HVNString name = root->getName();
  if (name == HVNString("block")) {
    // The block is in the list before initializeAsMaster starts the slave links, so a start
    // message made from then on contains it.
    keepDocument(std::move(document));
    initializeBlockVariables();
    if (PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime()) {
      updateCurrentMode(playtime->getDefaultMode(), SystemTime::now());
    }
    initializeAsMaster();
  } else if (name == HVNString("start-message")) {
    // The mode and its start time come from the sender instead of from the playtime's default, so
    // a slave joining in the middle of a mode counts the script from the same moment as its
    // master.
    const int32_t mode = numberAttribute(root, "mode");
    const SystemTime modeTime(root->getAttribute("mode-time"));
    const int32_t playtimeId = numberAttribute(root, "playtime-id");
    if (blockConfig_.setCurrentPlaytime(playtimeId) == 0) {
      initializeBlockVariables();
      updateCurrentMode(mode, modeTime);
      initializeAsSlave();
    } else if (!isMaster_ && !isSlave_) {
      endWithoutRole(playtimeId);
    }
    // Kept after the slave's switch, which empties the list, so that it stays the first.
    keepDocument(std::move(document));
  } else {
    keepDocument(std::move(document));
  }
  // From here on a content document is treated as live: handleContentUpdate relays and publishes
  // it instead of only storing it. handleBlock and handleStartMessage clear the flag while they
  // read their documents.
  configured_ = true;
}

// Finds the handler by name, runs it and tells whether the document is to be kept.
// handleStartMessage also calls this for nested commands and ignores the result, because the whole
// start message is kept as one document.
bool EventLogic::handleXmlCommand(Element* root, XMLCallback* callback) {
  const HVNString name = root->getName();
  for (const CommandEntry& command : kCommands) {
    if (name == HVNString(command.name)) {
      (this->*command.handler)(root, callback);
      return command.keep;
    }
  }
  HVNString text;
  // The name comes from the received document and lands inside an attribute value, so it is
  // escaped to keep the reply well formed.
  text.format("<error message=\"Unknown command %s\"/>", name.escapeXml().c_str());
  reply(callback, text);
  return false;
}

// Commands replayed from a start message come with a null callback; their replies are dropped
// here, so the handlers need no test of their own.
void EventLogic::reply(XMLCallback* callback, const HVNString& text) {
  if (callback != nullptr) callback->handleXml(text);
}

void EventLogic::keepDocument(std::unique_ptr<Document> document) {
  // Each document as its root element: a declaration inside the start message would leave it
  // no longer a document. Written here, once, rather than for every new slave.
  HVNString text;
  document->getRoot()->write(text);
  // The list and its byte count change under one lock, because createStartMessage reads them as a
  // pair. The text is written out beforehand to keep the locked part short.
  lock();
  // Catching everything here makes sure unlock is reached. As the append comes before the
  // addition, a failed append leaves the byte count as it was.
  try {
    keptDocuments_.append(text);
    keptBytes_ += text.length();
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::doHandleXmlMessage");
  }
  unlock();
}

void EventLogic::deleteKeptDocuments() {
  lock();
  try {
    keptDocuments_ = TList<HVNString>();
    keptBytes_ = 0;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::initializeAsSlave");
  }
  unlock();
}

void EventLogic::endWithoutRole(int32_t playtimeId) {
  EventRegistry* registry = EventRegistry::peekInstance();
  // The message goes to the registry's node because an event without a role has not been through
  // initializeAsMaster or initializeAsSlave, where configureMgmt is called. The shutdown is queued
  // even when there is no such node.
  if (registry != nullptr && registry->getSlaveEventsNode() != nullptr) {
    registry->getSlaveEventsNode()->log(
        0, "Unable to start slave event because its start message names no playtime %d to run.",
        playtimeId);
  }
  queueShutdown();
}

// Checks a start message by its own attributes without touching the event's state, so it can be
// asked before the message is applied.
bool EventLogic::namesPlaytimeToRun(const Element& startMessage) {
  return holdsPlaytime(&startMessage, numberAttribute(&startMessage, "block-id"),
                       numberAttribute(&startMessage, "playtime-id"));
}

void EventLogic::handleBlock(Element* root, XMLCallback*) {
  // The flag stays false until doHandleXmlMessage has kept the block and set up the role.
  configured_ = false;
  blockConfig_.parse(root, useSlaves_, &configReporter_);
  configReporter_.flush(mgmtNode_);
}

// Replays the children in their order, since later documents build on the block before them. The
// mode and playtime attributes are not read here: doHandleXmlMessage takes them from the outermost
// message, so those of a nested one have no effect.
void EventLogic::handleStartMessage(Element* root, XMLCallback*) {
  configured_ = false;
  for (Element* child : root->elements()) {
    const HVNString name = child->getName();
    if (name == HVNString("start-message")) {
      // A promoted slave holds its former master's start message as its first kept document, so
      // the message it writes for its own slaves contains that one, and a further promotion nests
      // one level deeper.
      handleStartMessage(child, nullptr);
    } else if (name == HVNString("block")) {
      blockConfig_.parse(child, useSlaves_, &configReporter_);
      configReporter_.flush(mgmtNode_);
    } else {
      // With configured_ false, a content child only updates the store; it is not relayed or
      // published a second time.
      handleXmlCommand(child, nullptr);
    }
  }
}

// Covers three cases: a new event, a slave being promoted, and a running master that gets another
// block. Only the promoted slave skips beginPlaytimeExecution; a running master starts its
// playtime again.
void EventLogic::initializeAsMaster() {
  // Must be read before isSlave_ is cleared below, because the decision about starting the
  // playtime depends on it.
  const bool wasSlave = isSlave_;
  if (wasSlave) {
    removeMgmt();
    dropCoordClient();
  }
  isMaster_ = true;
  isSlave_ = false;
  blockConfig_.setReactor(this);
  // A second block document for a running master updates its configuration; its node stays.
  if (mgmtNode_ == nullptr) configureMgmt(true);
  logger_.setRole(true);
  // A promoted slave goes on with the playtime it was following.
  if (!wasSlave) beginPlaytimeExecution();
  startSlaveLinks();
  ServerConfig* config = ServerConfig::getInstance();
  logger_.logServers(config != nullptr ? config->getServerId() : 0, blockConfig_.getSlaveServers());
}

// Gives up what belongs to a master, if there is any, and follows the start message being handled.
// The running script is aborted before beginPlaytimeExecution starts the one for the playtime just
// set.
void EventLogic::initializeAsSlave() {
  if (coordServer_ != nullptr) {
    removeMgmt();
    blockConfig_.setReactor(nullptr);
    coordServer_.reset();
  }
  eventState_.abortScript();
  isMaster_ = false;
  isSlave_ = true;
  // The earlier documents are dropped because the start message brings its sender's own list;
  // keeping both would replay two configurations to a later slave.
  deleteKeptDocuments();
  if (mgmtNode_ == nullptr) configureMgmt(false);
  logger_.setRole(false);
  beginPlaytimeExecution();
}

// Gives null both when no playtime is current and when the collection does not take the element;
// callers answer both with the same failure reply.
ContentItemMessage* EventLogic::updateCurrentStore(Element* element, const char* noPlaytimeText) {
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  if (playtime == nullptr) {
    // The text is passed as an argument, not as the format, so a percent sign in it would be
    // printed as it stands.
    log(0, "%s", noPlaytimeText);
    return nullptr;
  }
  return playtime->getContentCollection().parseXml(element, &configReporter_);
}

void EventLogic::handleContent(Element* root, XMLCallback* callback) {
  handleContentUpdate(firstChild(root), callback, boolAttribute(root, "distribute"),
                      numberAttribute(root, "dbid"));
}

// Stores the item in the current playtime, then relays it, publishes it as its type and the
// distribute flag demand, and replies last.
void EventLogic::handleContentUpdate(Element* element, XMLCallback* callback, bool distribute,
                                     int32_t dbid) {
  ContentItemMessage* item = updateCurrentStore(
      element, "Unable to process a content update because there is no current playtime");
  if (item == nullptr) {
    reply(callback, "<content-update success=\"false\"/>");
    log(0,
        "A content update of type \"%s\" could not be processed by the content collection.  This "
        "is probably because the content type is invalid.",
        element->getName().c_str());
    return;
  }
  // A document replayed from a block or a start message only updates the store.
  if (!configured_) {
    reply(callback, "");
    return;
  }
  // The text is made from the stored item, not from the received element, so slaves, subscribers
  // and the reply all get the item as the collection holds it.
  const HVNString xml = itemXml(item);
  HVNString relay;
  // The wrapper repeats distribute and dbid because a slave's handleContent reads them from there.
  relay.format("<content distribute=\"%s\" dbid=\"%d\">\n", trueOrFalse(distribute), dbid);
  relayToSlaves(relay + xml + "</content>\n");
  log(2, "Received a dynamic content update for a %s.  The update %s be forwarded to all users.",
      getMessageTypeName(item->getType()), distribute ? "will" : "will not");
  HVNString text;
  text.format("<content-update success=\"true\" distribute=\"%s\" dbid=\"%d\">",
              trueOrFalse(distribute), dbid);
  text += xml;
  text += "</content-update>";
  auto* leaderboard = dynamic_cast<LeaderBoardMessage*>(item);
  // A leaderboard that ranks all users is published even with distribute false, and is neither
  // broadcast nor logged here; the flag and dbid go on to calcUserRanks. Any other item with
  // distribute false is still stored and relayed, but not published from here.
  if (leaderboard != nullptr && leaderboard->getRankAllUsers()) {
    publishToSubscribers(item, &xml);
    calcUserRanks(leaderboard, distribute, dbid);
  } else if (distribute) {
    publishToSubscribers(item, &xml);
    broadcastMessage(item);
    logger_.logContent(dbid, item->getType(), item->getItemID());
  }
  if (isMaster_) {
    std::unique_ptr<Document> written = item->toXMLElement();
    if (written != nullptr) logger_.logOtfContent(written->getRoot());
  }
  if (item->getType() == OVMessage::kPoll) initializePoll(item->getItemID());
  reply(callback, text);
}

void EventLogic::handleAggregateCommand(Element* root, XMLCallback* callback) {
  handleAggregate(firstChild(root), callback, boolAttribute(root, "distribute"),
                  numberAttribute(root, "dbid"));
}

// Unlike handleContentUpdate, this does not look at configured_: the aggregate command is not
// among the kept ones, so a start message does not replay it as an entry of its own.
void EventLogic::handleAggregate(Element* element, XMLCallback* callback, bool distribute,
                                 int32_t dbid) {
  ContentItemMessage* item = updateCurrentStore(
      element, "Unable to process an aggregation request because there is no current playtime");
  if (item == nullptr) {
    reply(callback, "<aggregate success=\"false\"/>");
    log(0,
        "An aggregation request of type \"%s\" could not be processed by the content "
        "collection.  This is probably because the content type is invalid.",
        element->getName().c_str());
    return;
  }
  const int32_t type = item->getType();
  if (type != OVMessage::kPoll && type != OVMessage::kPollResults &&
      type != OVMessage::kLeaderBoard) {
    reply(callback, "<aggregate success=\"false\"/>");
    log(0, "An aggregation request failed because it is not a poll, poll-result, or leaderboard.");
    return;
  }
  const HVNString xml = itemXml(item);
  HVNString relay;
  relay.format("<aggregate distribute=\"%s\" dbid=\"%d\">\n", trueOrFalse(distribute), dbid);
  // Slaves are asked before the local count starts, so they can work on their share in the
  // meantime.
  relayToSlaves(relay + xml + "</aggregate>\n");
  log(2, "Received a dynamic aggregation request for a %s.", element->getName().c_str());
  HVNString text;
  text.format("<aggregate success=\"true\" distribute=\"%s\" dbid=\"%d\">", trueOrFalse(distribute),
              dbid);
  text += xml;
  text += "</aggregate>";
  // The reply goes out before the calculation, so success means that the request was accepted, not
  // that results are ready.
  reply(callback, text);
  if (type == OVMessage::kLeaderBoard) {
    calcLocalLeaders(item->getItemID(), distribute, dbid);
  } else {
    calcLocalPollResults(item->getItemID(), distribute, dbid);
  }
}

void EventLogic::handlePollResultsCommand(Element* root, XMLCallback*) {
  // Results from slaves are combined on the master alone; elsewhere they are logged and dropped.
  if (!isMaster_) {
    log(0, "Received poll results from a slave server, but I'm not the master server.");
    return;
  }
  handleSlavePollResults(root);
}

void EventLogic::handleLeadersCommand(Element* root, XMLCallback*) {
  if (!isMaster_) {
    log(0, "Received leaders from a slave server, but I'm not the master server.");
    return;
  }
  log(2, "Received leaders from a slave server.");
  handleSlaveLeaders(root);
}

// A changed playtime always updates the configuration, but restarts the script only if it is the
// current one. With playtime 7 running, an update for 7 aborts and restarts it, while one for 8
// takes effect when 8 is chosen. The document is relayed in either case, even if parsing yielded
// nothing.
void EventLogic::handlePlaytimeUpdate(Element* root, XMLCallback*) {
  const int32_t playtimeId = numberAttribute(root, "playtime-id");
  if (blockConfig_.parse(root, useSlaves_, &configReporter_) > 0) {
    log(2, "Received an updated config for playtime %d.", playtimeId);
    configReporter_.flush(mgmtNode_);
    PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
    if (playtime != nullptr && playtime->getPlaytimeId() == playtimeId) {
      log(2, "Restarting the current playtime because it has been updated.");
      // The old script is stopped before its replacement is loaded, so that none of its steps run
      // against the new one.
      eventState_.abortScript();
      eventState_.updateScript(playtime->getEventScript());
      eventState_.processScript();
      contentGenerator_.updateScript(playtime->getContentGenerationScript(),
                                     playtime->getInfiniteLoopScalar());
      contentGenerator_.processContent(blockId_, playtimeId_, playtime->getContentCollection());
    }
  } else {
    configReporter_.flush(mgmtNode_);
  }
  relayToSlaves(xmlText(root));
}

void EventLogic::handleDeletePlaytime(Element* root, XMLCallback*) {
  const int32_t playtimeId = numberAttribute(root, "playtime-id");
  log(2, "Received a playtime deletion request for playtime %d.", playtimeId);
  // A negative result is a refusal, and the playtime stays.
  if (blockConfig_.removePlaytime(playtimeId) < 0) {
    log(0, "Unable to delete playtime %d because it is the current playtime", playtimeId);
  }
}

void EventLogic::handleSetPlaytime(Element* root, XMLCallback*) {
  const int32_t playtimeId = numberAttribute(root, "playtime-id");
  log(2, "Received a request to change to playtime %d.", playtimeId);
  const SystemTime time(root->getAttribute("time"));
  // Leaving here keeps the running playtime, its mode and a pending shutdown untouched. Past this
  // point getCurrentPlaytime is used without a null test, because the switch has succeeded.
  if (blockConfig_.setCurrentPlaytime(playtimeId) != 0) return;
  cancelPendingShutdown();
  eventState_.abortScript();
  updateCurrentMode(blockConfig_.getCurrentPlaytime()->getDefaultMode(), time);
  beginPlaytimeExecution();
  // The document goes on unchanged with its time attribute, so the slaves start the default mode
  // at the same moment.
  relayToSlaves(xmlText(root));
}

void EventLogic::handlePrepareShutdown(Element* root, XMLCallback*) {
  // A shutdown already pending stays as it is.
  if (pendingShutdown_ != nullptr) return;
  SystemTime time = SystemTime::now();
  time.addMilliseconds(blockConfig_.getShutdownInterval());
  // An explicit time replaces the computed one; the shutdown interval is not added to it.
  if (root->hasAttribute("time")) time = SystemTime(root->getAttribute("time"));
  schedulePendingShutdown(time);
  log(2, "Received a shutdown request from the master server.  This event will shut down at %s",
      time.text().c_str());
}

void EventLogic::handleChangeMode(Element* root, XMLCallback* callback) {
  SystemTime time = SystemTime::now();
  if (PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime()) {
    // The delay applies only when the request names no time. With a delay of 5000 and a request at
    // 12:00:00, the mode starts at 12:00:05.
    time.addMilliseconds(playtime->getModeChangeDelay());
  }
  if (!root->hasAttribute("mode")) {
    log(0, "Received a change-mode request without a mode specification.");
    reply(callback,
          "<change-mode success=\"false\" message=\"There is no mode attribute in your "
          "change-mode statement\"/>");
    return;
  }
  const int32_t mode = numberAttribute(root, "mode");
  if (root->hasAttribute("time")) time = SystemTime(root->getAttribute("time"));
  changeMode(mode, time, 0);
  HVNString text;
  text.format("<change-mode success=\"true\" mode=\"%d\" time=\"%s\"/>", mode, time.text().c_str());
  reply(callback, text);
  if (isMaster_) {
    HVNString relay;
    // The relay carries the time settled above, not the original request. A slave finding a time
    // attribute uses it as it is, so the delay is not added twice.
    relay.format("<change-mode mode=\"%d\" time=\"%s\"/>", mode, time.text().c_str());
    relayToSlaves(relay);
  }
}

void EventLogic::handleJump(Element* root, XMLCallback* callback) {
  if (!root->hasAttribute("millis")) {
    log(0, "Received a jump request without a millisecond specification.");
    reply(callback,
          "<jump success=\"false\" message=\"There is no millis attribute in your jump "
          "statement\"/>");
    return;
  }
  const int32_t millis = numberAttribute(root, "millis");
  // A positive jump moves the mode's start back, so that the script's clock runs ahead.
  SystemTime time = getModeStart();
  // If the mode began at 10:00:00 and it is 10:01:00, the script stands at 60 seconds; millis of
  // 30000 moves the start to 09:59:30 and the script to 90 seconds. Widening before the negation
  // keeps the smallest 32-bit value from overflowing, as the cast inside llabs does below.
  time.addMilliseconds(-static_cast<int64_t>(millis));
  log(2, "Jumping %s %lld milliseconds in the script.", millis > 0 ? "forward" : "back",
      std::llabs(static_cast<long long>(millis)));
  const int32_t mode = getMode();
  // The mode itself stays the same; it is entered again with the shifted start, and the distance
  // is passed along where handleChangeMode passes 0.
  changeMode(mode, time, millis);
  HVNString text;
  text.format("<jump success=\"true\" mode=\"%d\" time=\"%s\"/>", mode, time.text().c_str());
  reply(callback, text);
  if (isMaster_) {
    HVNString relay;
    // The distance is relayed, not the resulting time, so each receiver shifts its own mode start
    // by the same amount.
    relay.format("<jump millis=\"%d\"/>", millis);
    relayToSlaves(relay);
  }
}

void EventLogic::handleLoadRequest(Element*, XMLCallback* callback) {
  if (!isMaster_) {
    reply(callback, "<error text=\"server is not a master server\"/>");
    return;
  }
  HVNString text;
  text.format("<user-load load=\"%d\"/>", systemLoad());
  reply(callback, text);
}

// The master's slave link reads a slave's load; the event has nothing to do with it.
void EventLogic::handleLoadUpdate(Element*, XMLCallback*) {}

// Takes the same document that doAddSlave builds for its relay, so a slave learns of its fellow
// slaves through this handler.
void EventLogic::handleAddSlave(Element* root, XMLCallback*) {
  doAddSlave(root->getAttribute("name"), root->getAttribute("address"),
             static_cast<uint16_t>(numberAttribute(root, "port")),
             numberAttribute(root, "server-id"));
}

void EventLogic::handleRemoveSlave(Element* root, XMLCallback*) {
  // Documents name a slave by its server-id, while removal works by index. An id that is not
  // configured gives a negative index and is ignored without a message.
  const int32_t index =
      blockConfig_.getSlaveIndex(static_cast<int16_t>(numberAttribute(root, "server-id")));
  if (index >= 0) doRemoveSlave(index);
}

void EventLogic::handleTearLogs(Element*, XMLCallback* callback) {
  tearLogs();
  reply(callback, "<tear-logs success=\"true\"/>");
  relayToSlaves("<tear-logs/>");
}

// Reached both from the queued task and from handleAddSlave. Every event records the slave in its
// block configuration, which initializeAsMaster draws on after a promotion; only a master logs the
// addition and relays it.
void EventLogic::doAddSlave(const HVNString& name, const HVNString& address, uint16_t port,
                            int32_t serverId) {
  assertOnOwnerThread();
  const int index =
      blockConfig_.addSlaveServer(name, address, port, static_cast<int16_t>(serverId));
  if (index < 0) {
    // A duplicate id is reported by a master only; another event drops it quietly.
    if (isMaster_) {
      log(0,
          "Unable to add a slave server because a slave server with the same ID already "
          "exists.");
    }
    return;
  }
  if (isMaster_) {
    logger_.logSlaveAdded(serverId);
    auto relay = std::make_unique<Document>("add-slave");
    Element* element = relay->getRoot();
    element->setAttribute("name", name);
    element->setAttribute("address", address);
    element->setAttribute("port", static_cast<int32_t>(port));
    element->setAttribute("server-id", serverId);
    relayToSlaves(xmlText(element));
  }
  if (coordServer_ != nullptr) {
    // addSlaveServer returned only the index, so the stored entry is searched for in order to hand
    // coordServer_ the configuration as it was recorded.
    for (TList<SlaveServerConfig>::Iterator it(blockConfig_.getSlaveServers()); !it.isDone();
         it.Step()) {
      if (it.iterator().index == index) coordServer_->addSlave(it.iterator());
    }
  }
}

void EventLogic::doRemoveSlave(int32_t index) {
  assertOnOwnerThread();
  const int serverId = blockConfig_.removeSlaveServer(index);
  // Zero counts as a valid server-id; only a negative result means that nothing was removed.
  if (serverId < 0) {
    log(0, "Unable to remove a slave server because an internal error occurred.");
    return;
  }
  if (isMaster_) {
    logger_.logSlaveRemoved(serverId);
    auto relay = std::make_unique<Document>("remove-slave");
    // The relay names the server-id, from which each receiver looks up its own index in
    // handleRemoveSlave.
    relay->getRoot()->setAttribute("server-id", serverId);
    relayToSlaves(xmlText(relay->getRoot()));
  }
  // Despite the method's name, the argument is the index, not the server-id.
  if (coordServer_ != nullptr) coordServer_->removeSlaveById(index);
}

// Returns 0 with the complete message in text, or -1 with text emptied when the message would
// exceed the frame limit. The size is worked out from keptBytes_ before joining, so an oversized
// message is never built.
int EventLogic::createStartMessage(HVNString& text) {
  static constexpr char kEnd[] = "\n</start-message>";
  ServerConfig* config = ServerConfig::getInstance();
  const SystemTime now = SystemTime::now();
  HVNString start;
  TList<HVNString> kept;  // the texts share their buffers with the event's
  int64_t keptBytes = 0;
  // Under the lock only what must be read together: the place in the show and the list.
  lock();
  try {
    start.format(
        "<start-message master-id=\"%d\" block-id=\"%d\" playtime-id=\"%d\" mode=\"%d\" "
        "mode-time=\"%s\" now-time=\"%s\" use-slaves=\"%s\" ship-logs=\"%s\">\n",
        config != nullptr ? config->getServerId() : 0, blockId_, playtimeId_, mode_,
        modeStart_.text().c_str(), now.text().c_str(), trueOrFalse(useSlaves_),
        trueOrFalse(shipLogs_));
    // Copying the list lets the joining below run without the lock, while the event may go on
    // appending to its own.
    kept = keptDocuments_;
    keptBytes = keptBytes_;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventLogic::createStartMessage");
  }
  unlock();
  // No link could carry it, and no slave take it.
  if (start.length() + keptBytes + sizeof kEnd - 1 > ConnectedSocket::kMaxFrameSize) {
    text = HVNString();
    return -1;
  }
  text = start;
  // The order of arrival is kept, because handleStartMessage replays the children one after
  // another.
  for (kept.first(); !kept.isDone(); kept.Step()) text += kept.iterator();
  text += kEnd;
  return 0;
}
