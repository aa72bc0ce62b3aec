// UdpInterface: dispatching datagrams, the session table and partial list, the resend list, the
// purge, broadcasts and the packets the server sends.
#include "server/access/UdpInterface.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "messaging/OVMessage.h"
#include "platform/SocketErrors.h"
#include "runtime/InetAddr.h"
#include "runtime/Trace.h"
#include "server/access/LockedWork.h"
#include "server/access/ProcessMessagesTask.h"

namespace {

std::string addressText(uint32_t address) {
  sockaddr_in socketAddress{};
  socketAddress.sin_addr.s_addr = address;
  return InetAddr(socketAddress).toString().c_str();
}

// A few workers share a broadcast out: every datagram leaves through the one socket, and more
// senders at once only overflow the receivers' queues, so datagrams are lost and resent
// (measured: 30 shares delivered a fifth of what 4 did).
constexpr int32_t kMaxBroadcastShares = 4;
// Ten thousand viewers and the partial sessions: the chains stay short.
constexpr int kSessionBuckets = 4096;
// The length field has 16 bits, and a UDP datagram carries at most this much over IPv4.
constexpr uint32_t kMaxPacketBytes = 65507;
// Packets up to this size are written on the stack of the thread that sends them.
constexpr uint32_t kStackPacketBytes = 2048;

}  // namespace

// Queued by a session that is done; removes that session, not a newer one of the same id.
class UdpInterface::RemoveSessionTask : public Task {
 public:
  RemoveSessionTask(UdpInterface* udpInterface, UdpDataSession* session)
      : udpInterface_(udpInterface), session_(session) {
    session_->addRef();
  }
  void execute() override {
    udpInterface_->removeSession(session_);
    delete this;
  }
  // The reactor has stopped: the interface gives back its own references when it is deleted.
  void cancel() override { delete this; }

 private:
  ~RemoveSessionTask() override { session_->release(); }

  UdpInterface* udpInterface_;
  UdpDataSession* session_;
};

UdpInterface::UdpInterface(Reactor* reactor, TickSource ticks, IoMgr* ioMgr)
    : DatagramEndpoint(kReceivesPosted, kDatagramSize, kSocketBufferBytes, kSocketBufferBytes),
      reactor_(reactor),
      ticks_(ticks),
      sessions_(&hashFunc_, kSessionBuckets),
      maintenanceTask_(kMaintenanceIntervalMs, [this] { runMaintenance(); }) {
  shares_.create(ioMgr, kMaxBroadcastShares);
}

UdpInterface::~UdpInterface() {
  // Without a bind there were no sessions, so no removals either.
  if (maintenanceStarted_) {
    reactor_->cancelScheduledTask(&maintenanceTask_);
    // Removals queued before now run first, while the interface is still whole.
    reactor_->runAndWait([] {});
  }
  // The shares' jobs hold sessions, and a run may still be posted.
  shares_.shutdown();
  if (!shares_.waitIdle()) {
    traceLog("UdpInterface::~UdpInterface() - A broadcast share is still running", 1);
  }
  runLocked<WriteLockGuard>(sessionsLock_, "UdpInterface::~UdpInterface", [&] {
    for (sessions_.first(); !sessions_.isDone(); sessions_.Step()) {
      sessions_.iterator().value->release();
    }
  });
  runLocked<ThreadLockGuard>(partialLock_, "UdpInterface::~UdpInterface", [&] {
    for (UdpDataSession* session : partialSessions_.takeAll()) session->release();
  });
  runLocked<ThreadLockGuard>(resendLock_, "UdpInterface::~UdpInterface", [&] {
    for (TList<UdpDataSession*>::Iterator walk(resendList_); !walk.isDone(); walk.Step()) {
      walk.iterator()->release();
    }
  });
}

bool UdpInterface::bind(uint32_t address, uint16_t port, uint32_t redirectAddress) {
  redirectAddress_ = redirectAddress;
  if (!DatagramEndpoint::bind(address, port)) return false;
  lastPurge_ = now();
  maintenanceTask_.schedule(reactor_);
  maintenanceStarted_ = true;
  return true;
}

bool UdpInterface::waitForClose() { return closed_.wait(kCloseWaitMs); }

Task* UdpInterface::onClosed(void*) {
  closed_.set();
  return nullptr;
}

Task* UdpInterface::onSendComplete(const void* buffer, uint32_t, void*, void*) {
  delete[] static_cast<const uint8_t*>(buffer);
  return nullptr;
}

Task* UdpInterface::handleData(const char* buffer, uint32_t length, uint32_t address, uint16_t port,
                               void* threadContext) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  UdpHeader packet;
  if (!UdpHeader::read(bytes, length, packet)) return nullptr;
  switch (packet.type) {
    case UdpHeader::kData:
      return handleMessage(packet, bytes + UdpHeader::kSize, length - UdpHeader::kSize, address,
                           port, static_cast<ProcessMessagesTask*>(threadContext));
    case UdpHeader::kAck:
      if (UdpSessionPtr session = findSession(packet, address)) session->handleAck(packet, port);
      break;
    case UdpHeader::kSessionRequest:
      handleSessionRequest(address, port);
      break;
    case UdpHeader::kKeepAlive:
      if (UdpSessionPtr session = findSession(packet, address)) session->handleKeepAlive(port);
      break;
    default:
      break;  // the server's own types, and those nobody uses
  }
  return nullptr;
}

UdpSessionPtr UdpInterface::findSession(const UdpHeader& packet, uint32_t address) {
  UdpSessionPtr session = getUdpSession(static_cast<int32_t>(packet.sessionId));
  // Another address's packet is answered as if the id were unknown: it neither moves the
  // session nor tells its sender that the id is live.
  if (session != nullptr && !session->isFrom(address)) session.reset();
  return session;
}

Task* UdpInterface::handleMessage(const UdpHeader& packet, const uint8_t* payload, uint32_t length,
                                  uint32_t address, uint16_t port, ProcessMessagesTask* batch) {
  MessagePtr message(factory_.createFromBuffer(payload, static_cast<int32_t>(length)));
  if (message == nullptr) return nullptr;  // undecodable: no answer at all
  UdpSessionPtr session = findSession(packet, address);
  if (session == nullptr) {
    sendError(UdpHeader::kUnknownSession, static_cast<int32_t>(packet.sessionId), address, port);
    return nullptr;
  }
  Task* handIn = nullptr;
  session->handleMessage(packet, message.get(), port, batch, handIn);
  return handIn;
}

void UdpInterface::handleSessionRequest(uint32_t address, uint16_t port) {
  UdpSessionPtr session;
  UdpDataSession* gaveWay = nullptr;
  runLocked<ThreadLockGuard>(partialLock_, "UdpInterface::handleSessionRequest", [&] {
    UdpSessionPtr made(new UdpDataSession(this, address, port, shares_.next()));
    // Into its share before the table, and out of it before the table lets go (dropFromTable):
    // a share waits for a broadcast's walk, which must not hold up the table's readers. A walk
    // passes over the new session until it logs in to an event.
    made->getShare()->add(made.get());
    {
      WriteLockGuard table(sessionsLock_);
      sessions_.insert(made->getSessionId(), made.get());
      made->addRef();
    }
    gaveWay = partialSessions_.add(made.get());
    made->addRef();
    session = std::move(made);
  });
  if (gaveWay != nullptr) {
    traceLogLimited(gaveWayLines_,
                    "UdpInterface::handleSessionRequest() - " +
                        std::to_string(kMaxPartialSessions) +
                        " UDP sessions have not logged in yet: the oldest of those from " +
                        addressText(gaveWay->getAddress()) +
                        ", the address that holds the most, gave way to a new one",
                    1);
    discardPartial({gaveWay}, "UdpInterface::handleSessionRequest");
  }
  // Only once the session is in both, so that the client's first packet finds it.
  if (session != nullptr) sendSessionReply(session->getSessionId(), address, port);
}

UdpSessionPtr UdpInterface::getUdpSession(int32_t sessionId) {
  UdpSessionPtr found;
  runLocked<ReadLockGuard>(sessionsLock_, "UdpInterface::getUdpSession", [&] {
    if (!sessions_.contains(sessionId)) return;
    UdpDataSession* session = sessions_.lookup(sessionId);
    session->addRef();
    found.reset(session);
  });
  return found;
}

int32_t UdpInterface::countSessions() {
  ReadLockGuard guard(sessionsLock_);
  return sessions_.count();
}

int32_t UdpInterface::countPartialSessions() {
  ThreadLockGuard guard(partialLock_);
  return partialSessions_.count();
}

bool UdpInterface::removePartialSession(UdpDataSession* session) {
  bool found = false;
  runLocked<ThreadLockGuard>(partialLock_, "UdpInterface::removePartialSession",
                             [&] { found = partialSessions_.remove(session); });
  if (found) session->release();  // the list's reference
  return found;
}

void UdpInterface::queueRemoveSession(UdpDataSession* session) {
  reactor_->queueTask(new RemoveSessionTask(this, session));
}

void UdpInterface::removeSession(UdpDataSession* session) {
  // Still partial, it stays in the partial list until the next purge.
  session->getShare()->remove(session);
  runLocked<WriteLockGuard>(sessionsLock_, "UdpInterface::removeSession",
                            [&] { dropFromTable(session); });
}

void UdpInterface::dropFromTable(UdpDataSession* session) {
  const int32_t sessionId = session->getSessionId();
  if (!sessions_.contains(sessionId) || sessions_.lookup(sessionId) != session) return;
  sessions_.remove(sessionId);
  session->release();
}

bool UdpInterface::addToResendList(UdpDataSession* session) {
  return runLocked<ThreadLockGuard>(resendLock_, "UdpInterface::addToResendList", [&] {
    resendList_.append(session);
    session->addRef();
  });
}

void UdpInterface::runMaintenance() {
  runResends();
  const uint32_t tick = now();
  if (elapsedTicks(lastPurge_, tick) < kPurgeIntervalMs) return;
  lastPurge_ = tick;
  purgeSessions();
}

void UdpInterface::runResends() {
  runLocked<ThreadLockGuard>(resendLock_, "UdpInterface::runResends", [&] {
    for (TList<UdpDataSession*>::Iterator walk(resendList_); !walk.isDone();) {
      UdpDataSession* session = walk.iterator();
      if (session->resend()) {
        walk.Step();
      } else {
        walk.remove();
        session->release();
      }
    }
  });
}

void UdpInterface::purgeSessions() {
  const uint32_t tick = now();
  std::vector<UdpDataSession*> purged;
  runLocked<ThreadLockGuard>(partialLock_, "UdpInterface::purgeSessions",
                             [&] { purged = partialSessions_.takeOlderThan(tick, kPurgeAgeMs); });
  discardPartial(purged, "UdpInterface::purgeSessions");
}

void UdpInterface::discardPartial(const std::vector<UdpDataSession*>& sessions, const char* where) {
  // A login that another worker handed in meanwhile keeps its session: the list let go of it
  // after the login's worker had found it, and before that worker could take it off the list.
  std::vector<UdpDataSession*> leaving;
  for (UdpDataSession* session : sessions) {
    if (session->retireBeforeLogin()) leaving.push_back(session);
  }
  for (UdpDataSession* session : leaving) session->getShare()->remove(session);
  runLocked<WriteLockGuard>(sessionsLock_, where, [&] {
    for (UdpDataSession* session : leaving) dropFromTable(session);
  });
  try {
    for (UdpDataSession* session : sessions) session->release();  // the partial list's reference
  } catch (...) {
    writeCrashLine(std::string("Exception caught in ") + where);
  }
}

void UdpInterface::broadcast(OVMessage* message, int32_t eventId) {
  shares_.broadcast(message, eventId);
}

void UdpInterface::sendSessionReply(int32_t sessionId, uint32_t address, uint16_t port) {
  // Bytes 12-15 are the address's own bytes, in the order the configuration gave them.
  sendControl(UdpHeader::kSessionReply, sessionId, ntohl(redirectAddress_), address, port);
}

void UdpInterface::sendAck(uint32_t sequence, int32_t sessionId, uint32_t address, uint16_t port) {
  sendControl(UdpHeader::kAck, sessionId, sequence, address, port);
}

void UdpInterface::sendError(UdpHeader::ErrorCode code, int32_t sessionId, uint32_t address,
                             uint16_t port) {
  sendControl(UdpHeader::kError, sessionId, UdpHeader::errorValue(code), address, port);
}

void UdpInterface::sendKeepAliveReply(int32_t sessionId, uint32_t address, uint16_t port) {
  sendControl(UdpHeader::kKeepAliveReply, sessionId, 0, address, port);
}

void UdpInterface::sendControl(UdpHeader::Type type, int32_t sessionId, uint32_t value,
                               uint32_t address, uint16_t port) {
  uint8_t buffer[UdpHeader::kSize];
  UdpHeader packet;
  packet.type = type;
  packet.sessionId = static_cast<uint32_t>(sessionId);
  packet.value = value;
  packet.write(buffer);
  sendPacket(buffer, UdpHeader::kSize, address, port);
}

int UdpInterface::sendData(uint32_t sequence, int32_t sessionId, OVMessage* message,
                           uint32_t address, uint16_t port) {
  const int32_t size = message->getWireSize();
  const uint32_t length = UdpHeader::kSize + static_cast<uint32_t>(size);
  if (size < 0 || length > kMaxPacketBytes) return -platform::kMessageTooLong;
  // Most packets are written on the stack; a larger one takes the heap for the send's length.
  uint8_t local[kStackPacketBytes];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer = local;
  if (length > sizeof local) {
    large.reset(new (std::nothrow) uint8_t[length]);
    if (large == nullptr) return -platform::kNoBuffers;
    buffer = large.get();
  }
  if (message->serializeWithStamps(buffer + UdpHeader::kSize, size) != size) {
    return -platform::kMessageTooLong;
  }
  UdpHeader packet;
  packet.length = static_cast<uint16_t>(length);
  packet.type = UdpHeader::kData;
  packet.sessionId = static_cast<uint32_t>(sessionId);
  packet.value = sequence;
  packet.write(buffer);
  return sendPacket(buffer, length, address, port);
}

int UdpInterface::sendPacket(const uint8_t* bytes, uint32_t length, uint32_t address,
                             uint16_t port) {
  int result = sendAtOnce(address, port, bytes, length);
  if (result != -platform::kWouldBlock) return result < 0 ? result : 0;
  // The send has to wait: it takes a copy, which onSendComplete frees.
  auto* copy = new (std::nothrow) uint8_t[length];
  if (copy == nullptr) return -platform::kNoBuffers;
  std::memcpy(copy, bytes, length);
  result = sendTo(address, port, copy, length, nullptr);
  if (result != 0) delete[] copy;  // failed: no completion will come
  return result;
}
