// SlaveConnection: connecting, reconnecting, the start message and what a slave may send.
#include "server/cluster/SlaveConnection.h"

#include <memory>
#include <string>

#include "runtime/LogRateLimit.h"
#include "runtime/NumberText.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationServer.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/RemoveSlaveCommand.h"

using AdvXMLParser::Document;

namespace {

// All links share this one limiter, since it is static to the function: lines about one slave use
// up the allowance of the others too.
void traceDropped(const std::string& text) {
  static LogRateLimit droppedLines;
  traceLogLimited(droppedLines, text, 2);
}

}  // namespace

SlaveConnection::SlaveConnection(const SlaveServerConfig& slave, CoordinationServer* server,
                                 int32_t blockId, Reactor* coordination)
    : server_(server),
      reactor_(coordination),
      name_(slave.label),
      peerAddress_(slave.address.c_str(), slave.port),
      serverId_(slave.serverId),
      slaveIndex_(slave.index),
      blockId_(blockId) {
  addToReactor(reactor_);
}

// The reactor was handed the address of the member retry_, so a retry still scheduled must be
// cancelled before the memory goes. node_ is null when createNode got no parent.
SlaveConnection::~SlaveConnection() {
  removeFromReactor();
  reactor_->cancelScheduledTask(&retry_);
  if (node_ != nullptr) {
    node_->removeCommand(removeSlaveCommand_);
    node_->destroy();
  }
}

void SlaveConnection::release() {
  if (--references_ == 0) delete this;
}

// Without a parent the link works just the same, only without a node; hence the null check before
// each log call.
void SlaveConnection::createNode(MgmtNode* parent) {
  if (parent != nullptr) {
    node_ = parent->createChild(name_, "slave_server", "");
    removeSlaveCommand_ = new RemoveSlaveCommand(blockId_, slaveIndex_, node_);
    node_->addCommand(removeSlaveCommand_);
  }
  // Listed now: the first connect, which logs on the node like every later one.
  reconnect();
}

void SlaveConnection::reconnect() {
  // Attempts stop here in two cases: server_ is null once the link was shut down or the reactor
  // ended, and abandoned_ is set when the start message could not be made.
  if (server_ == nullptr || abandoned_) return;
  const int result = connect(peerAddress_);
  // A connect that fails at once (an address that did not resolve) counts as a failed attempt.
  if (result < 0 && result != -1) onError(result);
}

void SlaveConnection::scheduleRetry(int32_t pauseMs) {
  SystemTime due = SystemTime::now();
  due.addMilliseconds(pauseMs);
  reactor_->scheduleTask(due, &retry_);
}

void SlaveConnection::onConnected() {
  // Reference and flag both come before the start message: a failed send runs through onError into
  // onClose, which must find connected_ true to give this reference back and schedule a retry.
  addRef();  // the live connection's
  if (node_ != nullptr) node_->log(2, "Established connection to slave server.");
  ClientSocket::onConnected();
  connected_ = true;
  if (server_ != nullptr) sendStartMessage();
}

void SlaveConnection::sendStartMessage() {
  if (node_ != nullptr) node_->log(2, "Creating start message.");
  HVNString text;
  if (server_->createStartMessage(text) < 0) {
    // It would be no smaller on the next connect, so there is none: the loop stops here.
    if (node_ != nullptr) {
      node_->log(0, "Failed to create the start message.");
      node_->log(1,
                 "The start message would be larger than the %d bytes a link carries: the slave "
                 "is not linked again.",
                 ConnectedSocket::kMaxFrameSize);
    }
    // Set before the shutdown, because onClose reads it to decide whether to schedule another
    // connect.
    abandoned_ = true;
    ConnectedSocket::shutdown();
    return;
  }
  const auto length = static_cast<int32_t>(text.length());
  if (node_ != nullptr) node_->log(2, "Start message created.  Sending %d bytes.", length);
  const int result = ConnectedSocket::sendMessage(text.c_str(), length);
  if (result < 0) onError(result);
}

void SlaveConnection::onClose(bool graceful) {
  // The old value picks the branch below: a lost connection holds a reference to release, a failed
  // attempt holds none.
  const bool wasConnected = connected_;
  connected_ = false;
  ClientSocket::onClose(graceful);
  if (wasConnected) {
    if (!abandoned_) {
      if (node_ != nullptr) node_->log(1, "Lost connection to remote server.");
      attempts_ = 0;
      scheduleRetry(kReconnectPauseMs);
    }
    release();  // the live connection's: the last thing done with the object
    return;
  }
  // Failed attempts follow one another at once until the series is used up. Were kAttemptsInARow
  // 3, the first two failures would reconnect directly and the third would log, reset the count
  // and wait.
  if (++attempts_ < kAttemptsInARow) {
    reconnect();
    return;
  }
  if (node_ != nullptr) {
    // The text spells out the pause, so a change to kRetryPauseMs has to be made here as well.
    node_->log(0,
               "Unable to establish connection to remote server at %s.  A re-attempt will be "
               "made in 15 seconds.",
               peerAddress_.endpointText().c_str());
  }
  attempts_ = 0;
  scheduleRetry(kRetryPauseMs);
}

// The count is raised only in onClose, so the last attempt of a series of 3 still sees 2 here.
void SlaveConnection::onError(int code) {
  // One line per series of attempts, on its last.
  if (attempts_ == kAttemptsInARow - 1 && node_ != nullptr) {
    node_->log(0, "Received socket error %d.", code);
  }
  onClose(false);
}

// Returns 0 even when the link is dropped: failures are dealt with here through onClose and are
// not reported to the caller. Text sent while unconnected is discarded.
int SlaveConnection::sendMessage(const HVNString& text) {
  if (!connected_) return 0;
  // Tested before the new text is queued, so the backlog can pass the limit by one message.
  if (getQueuedBytes() > CoordinationClient::kMaxLinkBacklog) {
    traceDropped(std::string("SlaveConnection - The slave at ") + peerAddress_.toString().c_str() +
                 " has more than " + std::to_string(CoordinationClient::kMaxLinkBacklog) +
                 " bytes waiting to be sent: the link is dropped and made again");
    onClose(false);
    return 0;
  }
  const int result =
      ConnectedSocket::sendMessage(text.c_str(), static_cast<int32_t>(text.length()));
  if (result < 0) onError(result);
  return 0;
}

void SlaveConnection::onMessage(const char* payload, int32_t length) {
  std::unique_ptr<Document> document;
  try {
    document = Document::parse(payload, static_cast<size_t>(length));
  } catch (const AdvXMLParser::ParsingException& error) {
    if (node_ != nullptr)
      node_->log(0, "Error parsing XML from slave server: %s", error.getMessage());
    return;
  }
  if (document == nullptr) return;
  AdvXMLParser::Element* root = document->getRoot();
  if (root->getName() == HVNString("load-update")) {
    load_.set(atoiSaturating(root->getAttribute("load").c_str()));
    return;
  }
  if (!isSlaveDocument(*root)) {
    traceDropped(std::string("SlaveConnection - The slave at ") + peerAddress_.toString().c_str() +
                 " sent \"" + root->getName().c_str() +
                 "\", which is no document of this slave: dropped");
    return;
  }
  // Ownership moves to the server, and root points into the document: neither may be used after
  // this.
  if (server_ != nullptr) server_->handleMessage(std::move(document));
}

bool SlaveConnection::isSlaveDocument(const AdvXMLParser::Element& root) const {
  if (!isResults(root.getName())) return false;
  // A slave speaks only for its own server.
  return atoiSaturating(root.getAttribute("server-id").c_str()) == serverId_;
}

void SlaveConnection::onReactorShutdown() {
  ConnectedSocket::onReactorShutdown();
  // After the release only this local is read, as the object may be gone. That happens when
  // shutdownLink has already given up the server's reference; server is then null and nothing is
  // removed.
  CoordinationServer* server = server_;
  server_ = nullptr;
  const bool wasConnected = connected_;
  connected_ = false;
  // While it is listed, the coordination server's reference outlives this release.
  if (wasConnected) release();
  if (server != nullptr) server->removeSlaveServer(this);
}

// Blocks until doShutdown has run. The caller must not use the link afterwards, since its last
// reference may be gone.
void SlaveConnection::shutdownLink() {
  // Once the coordination thread has ended this runs here: the master lets go of it either way.
  reactor_->runAndWait([this] { doShutdown(); });
}

void SlaveConnection::doShutdown() {
  // Cleared first, so that the close that follows neither reconnects nor passes documents on. A
  // live connection's own reference is left for onClose to release.
  server_ = nullptr;
  if (connected_) ConnectedSocket::shutdown();
  release();  // the coordination server's
}
