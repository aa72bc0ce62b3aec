// CoordClientSocket: joining a master's block, following its commands, answering it.
#include "server/cluster/CoordClientSocket.h"

#include <string>

#include "messaging/XmlFields.h"
#include "platform/SocketErrors.h"
#include "runtime/LogRateLimit.h"
#include "runtime/NumberText.h"
#include "runtime/Reactor.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

using AdvXMLParser::Document;

namespace {

// What a master relays to its slaves. A slave's own documents, a "block" that would make the
// slave a master, and the console's requests are not the master's to send.
constexpr const char* kMasterCommands[] = {
    "start-message", "set-playtime", "prepare-shutdown", "change-mode",  "jump",     "playtime",
    "content",       "aggregate",    "add-slave",        "remove-slave", "tear-logs"};

// Compares the document's root name with the list by content. A name that is not listed is dropped
// by forward() before the event sees it.
bool isMasterCommand(const HVNString& name) {
  for (const char* command : kMasterCommands) {
    if (name == HVNString(command)) return true;
  }
  return false;
}

MgmtNode* slaveEventsNode() {
  EventRegistry* registry = EventRegistry::peekInstance();
  return registry != nullptr ? registry->getSlaveEventsNode() : nullptr;
}

// The lines a peer's documents cause, under one limit.
LogRateLimit& peerLines() {
  static LogRateLimit lines;
  return lines;
}

void traceRefused(const std::string& text) {
  // Static, so one limiter is shared by all links: many refused connections together cannot flood
  // the trace.
  static LogRateLimit refusedLines;
  traceLogLimited(refusedLines, text, 2);
}

// Counts the slave events that the links of one address made, master ones left out (an
// operator may have promoted one).
class SlaveEventsOfPeer : public EventIterator {
 public:
  explicit SlaveEventsOfPeer(uint32_t address) : address_(address) {}
  void visit(EventLogic* event) override {
    if (event->getStartedBy() == address_ && !event->isMaster()) ++count_;
  }
  int32_t count() const { return count_; }

 private:
  uint32_t address_;
  int32_t count_ = 0;
};

}  // namespace

// Carries one text to the coordination thread. It owns the reference that sendMessage() took, so
// the socket outlives the wait in the queue. A run ends in cancel() too, so the reference is
// dropped exactly once whether the task ran or was cancelled.
class CoordClientSocket::SendTask : public Task {
 public:
  SendTask(CoordClientSocket* socket, const HVNString& text) : socket_(socket), text_(text) {}
  void execute() override {
    socket_->doSend(text_);
    cancel();
  }
  void cancel() override {
    socket_->release();
    delete this;
  }

 private:
  CoordClientSocket* socket_;
  HVNString text_;
};

CoordClientSocket::CoordClientSocket(int handle, const InetAddr& peer,
                                     CoordinationClient* coordination)
    : ConnectedSocket(handle, peer),
      coordination_(coordination),
      joinTimeoutMs_(coordination->getJoinTimeout()) {
  addToReactor(coordination_);
  SystemTime due = SystemTime::now();
  due.addMilliseconds(joinTimeoutMs_);
  coordination_->scheduleTask(due, &joinTimeout_);
}

CoordClientSocket::~CoordClientSocket() { coordination_->cancelScheduledTask(&joinTimeout_); }

void CoordClientSocket::release() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Callers must not touch the object afterwards unless they hold another one.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CoordClientSocket::onMessage(const char* payload, int32_t length) {
  std::unique_ptr<Document> document;
  try {
    document = Document::parse(payload, static_cast<size_t>(length));
  } catch (const AdvXMLParser::ParsingException& error) {
    if (MgmtNode* node = slaveEventsNode()) {
      if (isJoined()) {
        node->logLimited(peerLines(), 0,
                         "Unable to parse coordination message from a slave server.  %s.",
                         error.getMessage());
      } else {
        node->logLimited(peerLines(), 0,
                         "Unable to start slave event because the start message could not be "
                         "parsed.  %s.",
                         error.getMessage());
      }
    }
    return;
  }
  if (document == nullptr) return;
  if (isJoined()) {
    forward(std::move(document));
  } else if (document->getRoot()->getName() == HVNString("start-message")) {
    join(std::move(document));
  }
}

void CoordClientSocket::forward(std::unique_ptr<Document> command) {
  const HVNString name = command->getRoot()->getName();
  if (!isMasterCommand(name)) {
    traceRefused(std::string("CoordClientSocket - A master sent \"") + name.c_str() +
                 "\", which is no command of a master: dropped");
    return;
  }
  event_->handleMasterDocument(this, std::move(command));
}

void CoordClientSocket::join(std::unique_ptr<Document> startMessage) {
  AdvXMLParser::Element* root = startMessage->getRoot();
  const ServerConfig* config = ServerConfig::getInstance();
  const int32_t masterId = atoiSaturating(root->getAttribute("master-id").c_str());
  if (config != nullptr && masterId == config->getServerId()) {
    // A master never runs its own block as its own slave.
    ignore();
    return;
  }
  const int32_t blockId = atoiSaturating(root->getAttribute("block-id").c_str());
  if (EventLogic* running = EventRegistry::retrieveRunningEvent(blockId)) {
    // The event decides on its own thread: a master refuses, and lets the link go.
    event_ = running;
    addRef();
    event_->joinMasterLink(this, getPeer().endpointText(), std::move(startMessage));
    running->release();
    return;
  }
  EventRegistry* registry = EventRegistry::peekInstance();
  if (registry == nullptr || !mayStartEvent(*root, blockId, *registry)) return;
  const bool useSlaves = parseBool(root->getAttribute("use-slaves"));
  const bool shipLogs = parseBool(root->getAttribute("ship-logs"));
  // The event not counted: the registry keeps it, and it shuts this link down before it goes.
  // The link is the event's before its thread starts, so that its first load report, which its
  // start sends at once, goes to this master.
  registry->createEvent(startMessage, false, shipLogs, useSlaves, [this](EventLogic* created) {
    created->setStartedBy(getPeer().getAddress());
    event_ = created;
    addRef();
    event_->registerCoordClient(this);
  });
}

bool CoordClientSocket::mayStartEvent(const AdvXMLParser::Element& startMessage, int32_t blockId,
                                      EventRegistry& registry) {
  MgmtNode* node = slaveEventsNode();
  if (!EventLogic::namesPlaytimeToRun(startMessage)) {
    if (node != nullptr) {
      node->logLimited(peerLines(), 0,
                       "Unable to start slave event for block %d from %s because the start "
                       "message gives it no playtime of the block to run.",
                       blockId, getPeer().endpointText().c_str());
    }
    ignore();
    return false;
  }
  SlaveEventsOfPeer running(getPeer().getAddress());
  registry.iterate(running);
  const int32_t cap = coordination_->getSlaveEventsPerPeer();
  if (running.count() < cap) return true;
  if (node != nullptr) {
    node->logLimited(peerLines(), 0,
                     "Unable to start slave event for block %d from %s because the masters at "
                     "that address run %d slave events here already.",
                     blockId, getPeer().endpointText().c_str(), running.count());
  }
  ignore();
  return false;
}

void CoordClientSocket::ignore() {
  ignored_ = true;
  discardIncoming();
}

void CoordClientSocket::onJoinTimeout() {
  if (isJoined() || closed_) return;
  traceRefused(std::string("CoordClientSocket - No start message from ") +
               getPeer().toString().c_str() + " that may join within " +
               std::to_string(joinTimeoutMs_) + " ms: closed");
  close();
}

void CoordClientSocket::onClose(bool) { close(); }

void CoordClientSocket::onError(int) { close(); }

void CoordClientSocket::close() {
  if (closed_) return;
  // Set before anything else, since an end of connection, an error, a full backlog and the
  // time-out all lead here, and the reactor's reference may be dropped only once.
  closed_ = true;
  removeFromReactor();
  // event_ stays set: the event still holds its reference, and doShutdown() needs the pointer to
  // know that it must release it.
  if (isJoined()) event_->unregisterCoordClient(this);
  release();  // the reactor's
}

void CoordClientSocket::onReactorShutdown() {
  ConnectedSocket::onReactorShutdown();
  if (closed_) return;
  // Drops the reactor's reference as close() does, but does not unregister from the event. A
  // joined event still lets go through shutdownLink().
  closed_ = true;
  release();
}

void CoordClientSocket::sendMessage(const HVNString& text) {
  addRef();
  coordination_->queueTask(new SendTask(this, text));
}

void CoordClientSocket::doSend(const HVNString& text) {
  if (closed_) return;
  // Checked before the new text is added, so one message may carry the queue past the limit of
  // 67,108,864 bytes; the next one then drops the link.
  if (getQueuedBytes() > CoordinationClient::kMaxLinkBacklog) {
    traceRefused(std::string("CoordClientSocket - The master at ") + getPeer().toString().c_str() +
                 " has more than " + std::to_string(CoordinationClient::kMaxLinkBacklog) +
                 " bytes waiting to be sent: the link is dropped");
    close();
    return;
  }
  const int result =
      ConnectedSocket::sendMessage(text.c_str(), static_cast<int32_t>(text.length()));
  if (result < 0) close();
}

void CoordClientSocket::shutdownLink() {
  addRef();
  // Once the coordination thread has ended this runs here: the link is let go either way, so
  // that the event never keeps one.
  coordination_->runAndWait([this] { doShutdown(); });
  release();
}

void CoordClientSocket::doShutdown() {
  if (!isJoined()) return;
  if (!closed_) ConnectedSocket::shutdown();
  // Whatever the master sends after is for no event: it sees the link end and links anew.
  ignore();
  event_ = nullptr;
  release();  // the event's
}
