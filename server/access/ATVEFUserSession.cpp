// ATVEFUserSession, its proxy, the reply hand-over and the session table.
#include "server/access/ATVEFUserSession.h"

#include <chrono>
#include <vector>

#include "messaging/OVMessage.h"
#include "runtime/HVNString.h"
#include "server/access/SessionIds.h"

// A reply that was stored but never collected still carries the slot's reference, which is dropped
// here.
ReplySlot::~ReplySlot() {
  if (reply_ != nullptr) reply_->release();
}

void ReplySlot::put(OVMessage* message) {
  // Counted before storing: once the slot holds the message, a waiter may take and release it at
  // any moment.
  message->addRef();
  store(message);
}

// A reply not yet collected is discarded too, so the waiter then gets null.
void ReplySlot::wakeEmpty() { store(nullptr); }

void ReplySlot::store(OVMessage* reply) {
  OVMessage* earlier = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    earlier = reply_;
    reply_ = reply;
    // Kept apart from reply_ so that a null reply also ends the wait.
    isSet_ = true;
  }
  signalled_.notify_all();
  // Released after the lock is gone, so no message cleanup runs under mutex_.
  if (earlier != nullptr) earlier->release();
}

OVMessage* ReplySlot::wait(int32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The flag is tested before sleeping, so a reply stored before the wait began returns at once; a
  // negative timeout counts as 0 and merely polls.
  if (!signalled_.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [this] { return isSet_; })) {
    return nullptr;
  }
  // Rearms the slot: the next wait blocks until another store.
  isSet_ = false;
  OVMessage* reply = reply_;
  reply_ = nullptr;
  return reply;
}

ATVEFUserSession::ATVEFUserSession(int32_t blockId, std::shared_ptr<ATVEFSessionTable> table)
    : sessionId_(SessionIds::allocatePositive()), blockId_(blockId), table_(std::move(table)) {}

ATVEFUserSession::~ATVEFUserSession() { SessionIds::release(sessionId_); }

int ATVEFUserSession::sendMessage(OVMessage* message) {
  if (message != nullptr && message->getType() == OVMessage::kLoginResponse) reply_.put(message);
  return 0;
}

void ATVEFUserSession::teardown() {
  // A login the event refused ends its wait at once rather than at its limit.
  reply_.wakeEmpty();
  // Comes last because it may drop the final reference and destroy this session, reply_ included.
  table_->remove(this);
}

const HVNString& ATVEFUserSession::getTypeString() {
  static const HVNString type("3");
  return type;
}

ATVEFUserSessionProxy::ATVEFUserSessionProxy(ATVEFUserSession* target) : target_(target) {
  target_->addRef();
}

ATVEFUserSessionProxy::~ATVEFUserSessionProxy() { target_->release(); }

int ATVEFUserSessionProxy::sendMessage(OVMessage* message) {
  if (message != nullptr) reply_.put(message);
  return 0;
}

void ATVEFUserSessionProxy::teardown() {
  reply_.wakeEmpty();
  target_->teardown();
}

ATVEFSessionTable::~ATVEFSessionTable() { clear(); }

void ATVEFSessionTable::insert(ATVEFUserSession* session) {
  WriteLockGuard guard(lock_);
  sessions_.insert(session->getSessionId(), session);
}

ATVEFUserSession* ATVEFSessionTable::find(int32_t sessionId) {
  ReadLockGuard guard(lock_);
  if (!sessions_.contains(sessionId)) return nullptr;
  ATVEFUserSession* session = sessions_.lookup(sessionId);
  // Counted under the read lock: remove needs the write lock before it can release the table's
  // reference, so the session cannot die in between.
  session->addRef();
  return session;
}

bool ATVEFSessionTable::remove(ATVEFUserSession* session) {
  {
    WriteLockGuard guard(lock_);
    const int32_t id = session->getSessionId();
    // Comparing the pointer as well as the id leaves a different session under the same id alone,
    // and a repeated call releases nothing.
    if (!sessions_.contains(id) || sessions_.lookup(id) != session) return false;
    sessions_.remove(id);
  }
  session->release();
  return true;
}

void ATVEFSessionTable::clear() {
  std::vector<ATVEFUserSession*> released;
  {
    WriteLockGuard guard(lock_);
    for (sessions_.first(); !sessions_.isDone(); sessions_.Step()) {
      released.push_back(sessions_.iterator().value);
    }
    // Removal waits until the iteration is over; the table's references, still unreleased, keep
    // each session alive for reading its id.
    for (ATVEFUserSession* session : released) sessions_.remove(session->getSessionId());
  }
  for (ATVEFUserSession* session : released) session->release();
}

int ATVEFSessionTable::count() {
  ReadLockGuard guard(lock_);
  return sessions_.count();
}
