// TcpDataSession: XML chunks in, trigger texts out, and the session's references.
#include "server/access/TcpDataSession.h"

#include <cstring>
#include <new>
#include <string>

#include "messaging/MessageFactory.h"
#include "platform/SocketErrors.h"
#include "runtime/LogRateLimit.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/access/TcpDataSessionFactory.h"

namespace {

ProcessMessagesTask* batchOf(void* threadContext) {
  return static_cast<ProcessMessagesTask*>(threadContext);
}

}  // namespace

TcpDataSession::TcpDataSession(TcpDataSessionFactory* factory,
                               std::unique_ptr<platform::IoSocket> socket, BroadcastShare* share)
    : DataSession(share), ServerStreamEndpoint(std::move(socket)), factory_(factory) {
  addRef();  // one for the table, one for the receive side
}

const HVNString& TcpDataSession::getTypeString() {
  static const HVNString type("2");
  return type;
}

void TcpDataSession::ping(uint32_t) {}

int TcpDataSession::sendNow(OVMessage* message) {
  HVNString text = message->getTriggerText();
  if (text.length() == 0) return 0;
  const uint32_t length = static_cast<uint32_t>(text.length()) + 1;  // the NUL goes too
  if (queuedSendBytes_.fetch_add(length) + length > kMaxQueuedSendBytes) {
    queuedSendBytes_.fetch_sub(length);
    dropStalledClient();
    return -platform::kNoBuffers;
  }
  // A copy keeps its text for life, and the send holds a reference to it: every session of a
  // broadcast sends from that one text. Any other message's text is copied for the send.
  const char* buffer = message->isCopy() ? text.c_str() : new (std::nothrow) char[length];
  if (buffer == nullptr) {
    queuedSendBytes_.fetch_sub(length);
    return -platform::kNoBuffers;
  }
  if (!message->isCopy()) std::memcpy(const_cast<char*>(buffer), text.c_str(), length);
  message->addRef();
  addRef();
  int result = sendOrQueue(buffer, length, message);
  if (result != 0) {
    // Sent at once, or failed: no completion will come.
    completeSend(buffer, length, message);
  }
  return result < 0 ? result : 0;
}

void TcpDataSession::dropStalledClient() {
  if (dropped_.exchange(true)) return;
  // Viewers that stop reading can come by the thousand.
  static LogRateLimit droppedLines;
  traceLogLimited(droppedLines,
                  "TcpDataSession::sendMessage() - Session " + std::to_string(getSessionId()) +
                      " has more than " + std::to_string(kMaxQueuedSendBytes) +
                      " bytes waiting to be sent; the connection is dropped",
                  2);
  abort();  // the receive ends with an error, which reports the user lost
}

Task* TcpDataSession::onSendComplete(const void*, uint32_t, const void* body, uint32_t bodyLength,
                                     const void*, uint32_t, void* cookie, void*) {
  completeSend(body, bodyLength, cookie);
  return nullptr;
}

Task* TcpDataSession::onSendComplete(const void* data, uint32_t length, void* cookie, void*) {
  completeSend(data, length, cookie);
  return nullptr;
}

void TcpDataSession::completeSend(const void* data, uint32_t length, void* cookie) {
  queuedSendBytes_.fetch_sub(length);
  auto* message = static_cast<OVMessage*>(cookie);
  if (!message->isCopy()) delete[] static_cast<const char*>(data);
  message->release();
  release();  // the send's reference; may delete the session
}

Task* TcpDataSession::onData(const char* buffer, uint32_t length, void* threadContext) {
  // Each chunk is one whole document; a document that is split or broken is dropped unanswered.
  std::unique_ptr<AdvXMLParser::Document> document;
  try {
    document = AdvXMLParser::Document::parse(buffer, length);
  } catch (const AdvXMLParser::ParsingException&) {
    return nullptr;
  }
  AdvXMLParser::Element* root = document->getRoot();
  if (root->getName() != "message") return nullptr;
  MessagePtr message(messageFactory().createFromProps(root));
  if (message == nullptr) return nullptr;
  Task* handIn = nullptr;
  handleOVMessage(message.get(), batchOf(threadContext), handIn);
  return handIn;
}

Task* TcpDataSession::onError(int, void* threadContext) { return handleDisconnect(threadContext); }

Task* TcpDataSession::handleDisconnect(void* threadContext) {
  Task* handIn = nullptr;
  ThreadLockGuard guard(sessionLock());
  try {
    MessagePtr lost(messageFactory().create(OVMessage::kLostUser));
    if (lost != nullptr) handleOVMessage(lost.get(), batchOf(threadContext), handIn);
  } catch (...) {
    traceLog("Something went wrong in TcpDataSession::handleDisconnect", 3);
  }
  return handIn;
}

void TcpDataSession::teardown() {
  bool shutdownHeld = false;
  try {
    State before;
    {
      ThreadLockGuard guard(sessionLock());
      before = beginClosing();
    }
    if (before == kActive) {
      // The logout's trigger text is empty, so the client receives nothing: the session only
      // says goodbye through the disconnect.
      MessagePtr logout(messageFactory().create(OVMessage::kLogout));
      if (logout != nullptr) sendMessage(logout.get());
    }
    addRef();
    shutdownHeld = true;
    if (shutdown() != 0) {
      // Requested before, or the socket closed at once: no completion will come.
      shutdownHeld = false;
      release();
    }
  } catch (const OVException& exception) {
    if (shutdownHeld) release();
    traceLog(
        std::string("Caught OVException in TcpDataSession::teardown : ") + exception.getMessage(),
        3);
  }
}

Task* TcpDataSession::onShutdownComplete(void* threadContext) {
  auto* releaseMessage = new TcpDataSessionReleaseMessage();
  Task* handIn = nullptr;
  const bool queued = handleSessionShutdownMessage(releaseMessage, batchOf(threadContext), handIn);
  releaseMessage->release();  // the creator's reference; the queue holds its own
  if (!queued) release();     // the shutdown's reference
  return handIn;
}

Task* TcpDataSession::handleRecvCompletion(void*) {
  factory_->removeDataSession(getSessionId());
  release();  // the receive side's reference; may delete the session
  return nullptr;
}

void TcpDataSessionReleaseMessage::execute() {
  UserSession* session = getSession();
  if (session != nullptr) session->release();  // the shutdown's reference
  release();  // the last one: the destructor gives back the queue's session reference
}
