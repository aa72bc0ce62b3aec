// OVDSSClient: a subscriber's handshake, its subscription, the items it receives and its end.
#include "server/cluster/OVDSSClient.h"

#include <sys/socket.h>

#include <memory>
#include <string>

#include "messaging/MessageTypes.h"
#include "runtime/LogRateLimit.h"
#include "runtime/NumberText.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSS.h"
#include "server/cluster/OVDSSHandle.h"

namespace {

// Holds a reference on a node for as long as it is the one set.
void replaceNode(MgmtNode*& held, MgmtNode* next) {
  // Taking the new reference first means that passing the node already held cannot give up its
  // last reference in between.
  if (next != nullptr) next->addRef();
  if (held != nullptr) held->releaseReference();
  held = next;
}

// Lines that subscribers' connections cause, each kind under its own limit.
LogRateLimit& errorLines() {
  static LogRateLimit lines;
  return lines;
}
LogRateLimit& handshakeLines() {
  static LogRateLimit lines;
  return lines;
}

}  // namespace

OVDSSClient::OVDSSClient(int handle, const InetAddr& peer, SSLContext* context, OVDSS* service)
    : SSLConnectedSocket(handle, peer, context), service_(service), logNode_(nullptr) {
  replaceNode(logNode_, service_->node());
  limitIncomingFrames(kMaxIncomingFrame);
  service_->addClient(this);
  // Comes last because the reactor may dispatch to the link once it is added; the frame limit and
  // the entry in the service's list are in place by then.
  addToReactor(service_->getCoordinationReactor());
}

OVDSSClient::~OVDSSClient() {
  // Dispatch stops before anything is torn down. A handle or service pointer still set below means
  // that side may still list this link; the detach methods clear theirs beforehand.
  removeFromReactor();
  if (handle_ != nullptr) handle_->removeClient(this);
  if (service_ != nullptr) service_->removeClient(this);
  if (node_ != nullptr) node_->destroy();
  replaceNode(logNode_, nullptr);
}

void OVDSSClient::onReady() {
  getPeerCommonName(commonName_);
  if (logNode_ != nullptr) {
    node_ = logNode_->createChild(commonName_, "unsubscribed_ovdss_client", "");
    logNode_->log(2, "Established connection from %s.", commonName_.c_str());
  }
  HVNString text;
  service_->writeEventList(text, commonName_);
  send(text);
}

void OVDSSClient::onMessage(const char* payload, int32_t length) {
  std::unique_ptr<AdvXMLParser::Document> document;
  try {
    document = AdvXMLParser::Document::parse(payload, static_cast<size_t>(length));
  } catch (const AdvXMLParser::ParsingException&) {
    return;  // a subscriber is sent nothing back, and stays as it was
  }
  AdvXMLParser::Element* root = document->getRoot();
  if (!(root->getName() == HVNString("register-client"))) return;
  const int32_t blockId = atoiSaturating(root->getAttribute("block-id").c_str());
  // A subscriber follows one block: a second subscription is refused.
  if (handle_ == nullptr && service_ != nullptr && service_->subscribe(blockId, this)) {
    if (MgmtNode* node = service_->node()) {
      node->log(2, "%s successfully subscribed to block %d.", commonName_.c_str(), blockId);
    }
  } else if (node_ != nullptr) {
    // A refusal and a second request both end here. The client is sent nothing, and a subscription
    // it already has stays.
    node_->log(0, "The client failed to connect to block %d.", blockId);
  }
}

void OVDSSClient::attach(OVDSSHandle* handle, MgmtNode* node) {
  handle_ = handle;
  // A block that changes its role moves its subscribers twice, and the second move may find
  // them under the new node already.
  if (node == logNode_) return;
  replaceNode(logNode_, node);
  if (node_ != nullptr) node_->destroy();
  node_ = node != nullptr ? node->createChild(commonName_, "ovdss_client", "") : nullptr;
}

void OVDSSClient::publish(const HVNString& text, int32_t type, int32_t id) {
  if (dropped_) return;
  const auto length = static_cast<int64_t>(text.length());
  // The new text counts too: with 16,777,000 bytes queued, a text of 216 bytes still goes out and
  // one of 217 drops the link.
  if (getQueuedBytes() + length > kMaxBacklog) {
    drop("it does not read what it is sent");
    return;
  }
  const int result = sendMessage(text.c_str(), static_cast<int32_t>(length));
  if (result < 0) {
    logError(result);
    drop("a send failed");
    return;
  }
  if (node_ != nullptr) node_->log(2, "Published %s, id = %d.", getMessageTypeName(type), id);
}

void OVDSSClient::send(const HVNString& text) {
  const int result = sendMessage(text.c_str(), static_cast<int32_t>(text.length()));
  if (result < 0) {
    logError(result);
    drop("a send failed");
  }
}

void OVDSSClient::detachFromHandle() {
  // Cleared first, so that the destructor does not call back into a handle that is being deleted.
  handle_ = nullptr;
  SSLConnectedSocket::shutdown();
}

void OVDSSClient::detachFromService() {
  // Cleared first, so that the destructor skips the ending service; a handle still set is told as
  // usual.
  service_ = nullptr;
  delete this;
}

void OVDSSClient::drop(const char* why) {
  if (dropped_) return;
  dropped_ = true;
  traceLog("OVDSSClient - The subscription client at " + getPeer().endpointText() +
               " is dropped: " + why,
           1);
  ::shutdown(getHandle(), SHUT_RDWR);
}

void OVDSSClient::logError(int code) {
  if (logNode_ != nullptr) {
    logNode_->logLimited(errorLines(), 0, "Received an error from client \"%s\".  Error code = %d.",
                         commonName_.c_str(), code);
  }
}

void OVDSSClient::onError(int code) {
  // A failed handshake is a stranger's as often as not: a trace line, as on the other ports.
  if (getState() == kHandshaking) {
    traceLogLimited(handshakeLines(),
                    std::string("OVDSSClient - The subscription client at ") +
                        getPeer().toString().c_str() + " failed its TLS handshake: " +
                        getHandshakeFailure() + " (" + std::to_string(code) + ")",
                    2);
  } else if (!dropped_) {
    logError(code);
  }
  // The stream is unusable: the connection ends, and the link deletes itself in onClose.
  SSLConnectedSocket::onError(code);
}

void OVDSSClient::onReactorShutdown() {
  // The base goes first, since no member may be touched after the delete.
  SSLConnectedSocket::onReactorShutdown();
  delete this;
}
