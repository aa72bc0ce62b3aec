// UdpDataSession: taking the client's packets in order, one message in flight, resends and
// give-ups.
#include "server/access/UdpDataSession.h"

#include "messaging/MessageFactory.h"
#include "messaging/OVMessage.h"
#include "server/access/LockedWork.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/access/TickClock.h"
#include "server/access/UdpInterface.h"

UdpDataSession::UdpDataSession(UdpInterface* udpInterface, uint32_t address, uint16_t port,
                               BroadcastShare* share)
    : DataSession(share),
      udpInterface_(udpInterface),
      address_(address),
      port_(port),
      createdTick_(udpInterface->now()) {}

UdpDataSession::~UdpDataSession() {
  while (outQueue_.count() > 0) outQueue_.pop()->release();
}

const HVNString& UdpDataSession::getTypeString() {
  static const HVNString type("1");
  return type;
}

bool UdpDataSession::handleMessage(const UdpHeader& packet, OVMessage* message, uint16_t port,
                                   ProcessMessagesTask* batch, Task*& handIn) {
  handIn = nullptr;
  followPort(port);
  const uint32_t sequence = packet.value;
  bool fresh = false;
  bool handed = false;
  bool acknowledged = false;
  bool retired = false;
  const bool ran = runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::handleMessage", [&] {
    // Found in the table just before the partial list let it go: it is on its way out.
    if (retired_) {
      retired = true;
      return;
    }
    if (sequence <= lastReceivedSeq_) return;  // a repeat, or 0
    // The number is used up even when no event takes the message: a repeat is a duplicate.
    lastReceivedSeq_ = sequence;
    fresh = true;
    handed = handleOVMessage(message, batch, handIn);
    if (!handed || message->getType() != OVMessage::kLogin) return;
    loginHanded_ = true;
    if (batch != nullptr) {
      // The login reaches its event before the lock goes, its acknowledgement first. The
      // client's next packet may be taken by another worker at once, and in that worker's batch
      // it must not reach the event ahead of the login: it would be an unknown user's and end
      // the session. The client still hears the acknowledgement before the login response.
      udpInterface_->sendAck(sequence, getSessionId(), address_, port);
      acknowledged = true;
      batch->execute();
      handIn = nullptr;  // nothing left in the batch to hand in
    }
  });
  if (!ran) return false;
  if (retired) {
    udpInterface_->sendError(UdpHeader::kUnknownSession, getSessionId(), address_, port);
    return false;
  }
  if (fresh && !handed) {
    udpInterface_->sendError(UdpHeader::kNotHandled, getSessionId(), address_, port);
    return false;
  }
  if (handed && message->getType() == OVMessage::kLogin) udpInterface_->removePartialSession(this);
  if (handed && message->getType() == OVMessage::kLogout) udpInterface_->queueRemoveSession(this);
  if (!acknowledged) udpInterface_->sendAck(sequence, getSessionId(), address_, port);
  return true;
}

void UdpDataSession::handleAck(const UdpHeader& packet, uint16_t port) {
  followPort(port);
  bool remove = false;
  runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::handleAck", [&] {
    // Nothing has been sent before the first number, so no timer runs to be sampled.
    if (sentSeq_ == 0 || packet.value != sentSeq_) return;
    rtt_.sample(udpInterface_->now());
    givenUpInRow_ = 0;
    lastAckedSeq_ = sentSeq_;
    if (outQueue_.count() == 0) return;  // a repeated acknowledgement
    outQueue_.pop()->release();
    if (sentSeq_ == logoutSeq_) {
      // The client has its logout: what waits behind it is never sent.
      end();
      remove = true;
    } else {
      sendNext();
    }
  });
  if (remove) udpInterface_->queueRemoveSession(this);
}

bool UdpDataSession::retireBeforeLogin() {
  bool retired = false;
  runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::retireBeforeLogin", [&] {
    retired_ = !loginHanded_;
    retired = retired_;
  });
  return retired;
}

void UdpDataSession::handleKeepAlive(uint16_t port) {
  followPort(port);
  udpInterface_->sendKeepAliveReply(getSessionId(), address_, port);
}

int UdpDataSession::sendNow(OVMessage* message) {
  int result = 0;
  bool watch = false;
  runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::sendNow", [&] {
    if (ended_) return;
    outQueue_.push(message);
    message->addRef();
    if (!inFlight()) {
      result = sendNext();
      watch = !inResendList_;
      inResendList_ = true;
    }
  });
  // After the session's lock, which the resend check takes inside the list's lock.
  if (watch && !udpInterface_->addToResendList(this)) {
    // Not listed after all: the next send tries again.
    runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::sendNow",
                               [&] { inResendList_ = false; });
  }
  return result;
}

void UdpDataSession::teardown() { udpInterface_->queueRemoveSession(this); }

int UdpDataSession::sendNext() {
  if (outQueue_.count() == 0) return 0;
  ++sentSeq_;
  if (outQueue_.peek()->getType() == OVMessage::kLogout) logoutSeq_ = sentSeq_;
  const int result = transmitHead();
  // A send that failed at once leaves the timer as it was; the resend check sends again.
  if (result >= 0) {
    rtt_.startTimer(lastSendTick_);
    timeout_ = static_cast<uint32_t>(rtt_.getTimeout());
  }
  return result;
}

int UdpDataSession::transmitHead() {
  const uint16_t port = port_.load(std::memory_order_relaxed);
  // Read before the send: the client may answer before the send call has even returned.
  lastSendTick_ = udpInterface_->now();
  return udpInterface_->sendData(sentSeq_, getSessionId(), outQueue_.peek(), address_, port);
}

bool UdpDataSession::resend() {
  bool keep = true;
  runLocked<ThreadLockGuard>(sessionLock(), "UdpDataSession::resend", [&] {
    if (!inFlight()) {
      keep = false;
      inResendList_ = false;  // the check takes it out now
      return;
    }
    if (elapsedTicks(lastSendTick_, udpInterface_->now()) < timeout_) return;
    if (rtt_.backoff()) {
      transmitHead();  // under the same number; a failure is tried again at the next timeout
      timeout_ = static_cast<uint32_t>(rtt_.getTimeout());
      return;
    }
    keep = !giveUp() && inFlight();
    inResendList_ = keep;
  });
  return keep;
}

bool UdpDataSession::giveUp() {
  ++givenUpTotal_;
  if (!firstGiveUpPending_) ++givenUpInRow_;
  firstGiveUpPending_ = false;
  lastAckedSeq_ = sentSeq_;
  outQueue_.pop()->release();
  if (givenUpInRow_ == kMaxGiveUpsInRow || givenUpTotal_ == kMaxGiveUpsTotal) {
    lostSession();
    return true;
  }
  sendNext();
  return false;
}

void UdpDataSession::lostSession() {
  end();
  MessagePtr lost(messageFactory().create(OVMessage::kLostUser));
  if (lost == nullptr) return;
  Task* ignored = nullptr;
  // Without a batch: the loss goes to the event's thread at once.
  handleOVMessage(lost.get(), nullptr, ignored);
  udpInterface_->queueRemoveSession(this);
}

void UdpDataSession::end() {
  ended_ = true;
  while (outQueue_.count() > 0) outQueue_.pop()->release();
}
