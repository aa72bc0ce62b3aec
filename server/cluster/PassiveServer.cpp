// PassiveServer: the event list, the registration, the documents and the link's end.
#include "server/cluster/PassiveServer.h"

#include <sys/socket.h>

#include <memory>
#include <string>

#include "runtime/LogRateLimit.h"
#include "runtime/NumberText.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/PassiveServerMgr.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

using AdvXMLParser::Document;
using AdvXMLParser::Element;

namespace {

// Takes one peer from handshake to end: onReady reads its certificate name and sends the event
// list, and onMessage sorts its documents into load reports, a registration and, once registered,
// documents for the block's event. Outgoing texts all pass through sendText, which drops the link
// on too large a backlog or a failed send. The connection's end and the master's release can come
// in either order, and each gives up one reference. Events are looked up by block id for each use
// and released after it, so no event pointer is kept.
constexpr char kMoniker[] = "passive_server";

// The lines a passive server's documents cause, held to a rate so that one that keeps sending
// bad documents cannot flood the consoles, the errors log or the trace.
LogRateLimit& peerLines() {
  static LogRateLimit lines;
  return lines;
}

void traceLimited(const std::string& text) { traceLogLimited(peerLines(), text, 2); }

// The "authorized-event-list" of a client: every running event that admits it.
class EventAuthenticationIterator : public EventIterator {
 public:
  explicit EventAuthenticationIterator(const HVNString& clientName)
      : clientName_(clientName), document_("authorized-event-list") {}
  void visit(EventLogic* event) override {
    // An event that refuses the name is left out; when none admits it, the list is still sent,
    // without entries.
    if (!event->isAuthorizedPassiveClient(clientName_)) return;
    Element* entry = document_.getRoot()->addElement("event");
    entry->setAttribute("block-id", event->getBlockId());
    entry->setAttribute("name", event->getBlockName());
  }
  HVNString text() {
    HVNString out;
    document_.getRoot()->write(out);
    return out;
  }

 private:
  HVNString clientName_;
  Document document_;
};

}  // namespace

// A link whose connection ended before its master listed it asks again once listed; it holds a
// reference meanwhile.
class PassiveServer::LateRemovalTask : public Task {
 public:
  explicit LateRemovalTask(PassiveServer* server) : server_(server) { server_->addRef(); }
  void execute() override {
    server_->requestRemoval();
    finish();
  }
  void cancel() override { finish(); }

 private:
  void finish() {
    // Copied out before the task deletes itself; the release comes last because it may delete the
    // link.
    PassiveServer* server = server_;
    delete this;
    server->release();
  }
  PassiveServer* server_;
};

// The reactor is kept apart from the manager: manager_ is cleared when the connection or the
// manager ends, while createNode and shutdownLink may still need the reactor for a link the master
// lists.
PassiveServer::PassiveServer(int handle, const InetAddr& peer, SSLContext* context,
                             PassiveServerMgr* manager)
    : SSLConnectedSocket(handle, peer, context),
      manager_(manager),
      reactor_(manager->getCoordinationReactor()) {
  limitIncomingFrames(kMaxIncomingFrame);
  manager_->addLink(this);
  addToReactor(reactor_);
}

PassiveServer::~PassiveServer() {
  if (manager_ != nullptr) manager_->removeLink(this);
  removeFromReactor();
  destroyNode();
}

void PassiveServer::release() {
  // May delete the object, so callers make this their last step.
  if (--references_ == 0) delete this;
}

MgmtNode* PassiveServer::managerNode() const {
  return manager_ != nullptr ? manager_->node() : nullptr;
}

void PassiveServer::destroyNode() {
  if (node_ != nullptr) node_->destroy();
  node_ = nullptr;
}

void PassiveServer::nodeUnderManager() {
  destroyNode();
  if (MgmtNode* parent = managerNode()) node_ = parent->createChild(name_, kMoniker, "");
}

void PassiveServer::onReady() {
  // Set before the name is read, so a peer without one still counts as connected and has its
  // messages ignored.
  connected_ = true;
  if (!getPeerCommonName(commonName_)) return;
  named_ = true;
  name_ = commonName_;
  nodeUnderManager();
  EventAuthenticationIterator events(name_);
  EventRegistry::iterateRunning(events);
  sendText(events.text());
}

void PassiveServer::onMessage(const char* payload, int32_t length) {
  if (!named_) return;
  std::unique_ptr<Document> document;
  try {
    document = Document::parse(payload, static_cast<size_t>(length));
  } catch (const AdvXMLParser::ParsingException& error) {
    if (node_ != nullptr) {
      node_->logLimited(peerLines(), 0, "Error parsing XML at line %d, column %d.  %s.",
                        error.getLine(), error.getColumn(), error.getMessage());
    }
    return;
  }
  Element* root = document->getRoot();
  if (root->getName() == HVNString("user-load")) {
    userLoad_ = atoiSaturating(root->getAttribute("load").c_str());
    return;
  }
  if (blockId_ != 0) {
    if (!speaksForItself(*root)) return;
    EventLogic* event = EventRegistry::retrieveRunningEvent(blockId_);
    if (event != nullptr) {
      event->handlePassiveResults(std::move(document));
      event->release();
    }
    return;
  }
  if (root->getName() == HVNString("register-client")) {
    handleRegister(root);
    return;
  }
  if (node_ != nullptr) {
    node_->logLimited(peerLines(), 0,
                      "Received an unexpected XML message from an unsubscribed passive server.");
  }
}

bool PassiveServer::speaksForItself(const Element& root) {
  const std::string from = "PassiveServer - The passive server at " + getPeer().endpointText();
  if (!isResults(root.getName())) {
    traceLimited(from + " sent \"" + root.getName().c_str() +
                 "\", which is no document of a passive server: dropped");
    return false;
  }
  // Like a slave, it speaks for one server: the one its first results named.
  const int32_t serverId = atoiSaturating(root.getAttribute("server-id").c_str());
  if (!resultsServerId_) resultsServerId_ = serverId;
  if (*resultsServerId_ == serverId) return true;
  traceLimited(from + " sent results under server id " + std::to_string(serverId) +
               ", not its own " + std::to_string(*resultsServerId_) + ": dropped");
  return false;
}

void PassiveServer::handleRegister(Element* root) {
  const int32_t blockId = atoiSaturating(root->getAttribute("block-id").c_str());
  EventLogic* event = EventRegistry::retrieveRunningEvent(blockId);
  if (event == nullptr) {
    HVNString failure;
    failure.format("<failure reason=\"No such event (%d)\"/>", blockId);
    sendText(failure);
    return;
  }
  // Only a master lists passive servers; the client may try another server.
  if (!event->isMaster()) {
    sendText("<failure reason=\"The server is not the master server\"/>");
    event->release();
    return;
  }
  blockId_ = blockId;
  addRef();  // the master's list's
  if (root->hasAttribute("client-name")) name_ = root->getAttribute("client-name");
  // Queued before the start message is made, so that the master lists the link before it
  // relays the commands that follow.
  event->attachSlaveServer(this);
  if (MgmtNode* node = managerNode()) {
    node->log(2, "Client %s successfully connected to block %d as %s.", commonName_.c_str(),
              blockId, name_.c_str());
  }
  sendText("<success/>");
  sendText(HVNString("<time now-time=\"") + SystemTime::now().text(0) + "\"/>");
  HVNString start;
  if (event->createStartMessage(start) < 0) {
    // Too large for a link: it cannot follow the block.
    if (node_ != nullptr) node_->log(0, "Failed to create the start message.");
    drop("its start message would be larger than a link carries");
  } else {
    sendText(start);
  }
  event->release();
}

int PassiveServer::sendMessage(const HVNString& text) {
  sendText(text);
  // The result is 0 even when the text was not sent; a link that fails is taken off through the
  // connection's end instead.
  return 0;
}

void PassiveServer::sendText(const HVNString& text) {
  // A link that is ending, or was never established, takes nothing more.
  if (dropped_ || getState() != kEstablished) return;
  const auto length = static_cast<int64_t>(text.length());
  if (getQueuedBytes() + length > CoordinationClient::kMaxLinkBacklog) {
    drop("it does not read what it is sent");
    return;
  }
  if (SSLConnectedSocket::sendMessage(text.c_str(), static_cast<int32_t>(length)) < 0) {
    drop("a send failed");
  }
}

void PassiveServer::drop(const char* why) {
  if (dropped_) return;
  dropped_ = true;
  traceLog(
      "PassiveServer - The passive server at " + getPeer().endpointText() + " is dropped: " + why,
      1);
  ::shutdown(getHandle(), SHUT_RDWR);
}

void PassiveServer::onError(int code) {
  if (getState() == kHandshaking) {
    traceLimited(
        std::string("PassiveServer - The passive server at ") + getPeer().toString().c_str() +
        " failed its TLS handshake: " + getHandshakeFailure() + " (" + std::to_string(code) + ")");
  }
  // The stream is unusable: the connection ends through onSecureClose.
  SSLConnectedSocket::onError(code);
}

bool PassiveServer::onSecureClose(bool /*shutdownComplete*/) {
  // May delete the object; the constant returned next touches no member.
  endConnection();
  return true;
}

void PassiveServer::onReactorShutdown() {
  SSLConnectedSocket::onReactorShutdown();
  endConnection();
}

void PassiveServer::detachFromManager() {
  // Cleared first: the manager has already emptied its list, so endConnection has no need to call
  // removeLink.
  manager_ = nullptr;
  ::shutdown(getHandle(), SHUT_RDWR);
  endConnection();
}

void PassiveServer::endConnection() {
  // The reactor may report the end more than once in one dispatch.
  if (ended_) return;
  ended_ = true;
  // The master's reference keeps a registered link alive past the release below, until
  // shutdownLink. If the master has not listed it yet, createNode sees connected_ false and asks
  // again.
  if (blockId_ != 0) requestRemoval();
  connected_ = false;
  removeFromReactor();
  if (manager_ != nullptr) manager_->removeLink(this);
  manager_ = nullptr;
  release();  // the connection's
}

void PassiveServer::requestRemoval() {
  // Zero once doShutdown has run, so a late removal task then has nothing to ask for.
  if (blockId_ == 0) return;
  EventLogic* event = EventRegistry::retrieveRunningEvent(blockId_);
  if (event == nullptr) return;
  event->detachSlaveServer(this);
  event->release();
}

void PassiveServer::createNode(MgmtNode* parent) {
  destroyNode();
  if (parent != nullptr) node_ = parent->createChild(name_, kMoniker, "");
  // Listed after its connection ended: the master is asked again, outside the list's lock.
  if (!connected_) reactor_->queueTask(new LateRemovalTask(this));
}

void PassiveServer::shutdownLink() {
  // Once the coordination thread has ended this runs here: the master lets go of it either way.
  reactor_->runAndWait([this] { doShutdown(); });
}

void PassiveServer::doShutdown() {
  // Shows the link under the manager again while its connection closes; without a manager it has
  // no node.
  nodeUnderManager();
  if (node_ != nullptr) node_->log(2, "Waiting for network connection to shut down...");
  // Cleared before the shutdown, so that the connection's end does not ask the master to remove a
  // link it has already let go.
  blockId_ = 0;
  if (connected_) SSLConnectedSocket::shutdown();
  release();  // the master's list's
}
