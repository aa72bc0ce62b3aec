// MonitorSocket: a console's handshake, its dump, its documents and its end.
#include "server/cluster/MonitorSocket.h"

#include <sys/socket.h>

#include <string>

#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"

namespace {

// Carries one management console's link from handshake to deletion. A completed handshake puts it
// on the broadcast list and sends it the tree's dump; broadcasts then leave through the same
// bounded send path, and parsed documents go to Management. A failed send only shuts the socket
// down; the close or reactor shutdown callback deletes the object.
constexpr int kTraceLevel = 2;

std::string describe(const InetAddr& peer) {
  return "The management console at " + peer.endpointText();
}

}  // namespace

MonitorSocket::MonitorSocket(int handle, const InetAddr& peer, SSLContext* context,
                             Management* management)
    : SSLConnectedSocket(handle, peer, context), management_(management) {
  limitIncomingFrames(kMaxIncomingFrame);
  addToReactor(management_);
}

MonitorSocket::~MonitorSocket() {
  // A link whose handshake never completed was never listed, so there is nothing to take off.
  if (registered_) management_->removeMonitor(this);
  removeFromReactor();
}

void MonitorSocket::onReady() {
  if (registered_) return;
  management_->addMonitor(this);
  registered_ = true;
  traceLog(describe(getPeer()) + " has connected", kTraceLevel);
  AdvXMLParser::Document dump("dump");
  management_->rootNode()->describe(dump.getRoot()->addElement("node"));
  HVNString text;
  dump.getRoot()->write(text);
  sendText(text.c_str(), text.length());
}

void MonitorSocket::onMessage(const char* payload, int32_t length) {
  // The parser stops at the NUL that ends the text.
  std::unique_ptr<AdvXMLParser::Document> document;
  try {
    document = AdvXMLParser::Document::parse(payload, static_cast<size_t>(length));
  } catch (...) {
    return;  // a console gets no answer to a document that does not parse
  }
  if (document != nullptr) management_->handleMessage(document->getRoot());
}

void MonitorSocket::onError(int code) {
  if (!registered_) {
    traceLog(describe(getPeer()) + " failed its TLS handshake: " + getHandshakeFailure() + " (" +
                 std::to_string(code) + ")",
             kTraceLevel);
  }
  SSLConnectedSocket::onError(code);
}

bool MonitorSocket::onSecureClose(bool /*shutdownComplete*/) {
  // No member may be touched from here on.
  delete this;
  return true;
}

void MonitorSocket::onReactorShutdown() {
  SSLConnectedSocket::onReactorShutdown();
  delete this;
}

void MonitorSocket::sendText(const char* text, uint32_t length) {
  if (dropped_) return;
  // Widened before the addition: a length of 4294967295 plus 1 would wrap to 0 in 32 bits. Once
  // past the backlog check, the frame fits the int32_t cast below.
  const int64_t frame = int64_t{length} + 1;
  if (getQueuedBytes() + frame > kMaxBacklog) {
    drop("it does not read what it is sent");
    return;
  }
  // The frame carries the text's NUL.
  const int result = sendMessage(text, static_cast<int32_t>(frame));
  if (result < 0) drop("a send failed");
}

void MonitorSocket::drop(const char* why) {
  // Set first, so that later broadcasts skip this link until its close arrives; shutdown leaves
  // the descriptor open for the reactor.
  dropped_ = true;
  traceLog(describe(getPeer()) + " is dropped: " + why, 1);
  ::shutdown(getHandle(), SHUT_RDWR);
}
