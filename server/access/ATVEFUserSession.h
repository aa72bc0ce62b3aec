// ATVEFUserSession: the session of an HTTP (ATVEF) client; its proxy for blocking submissions;
// and the table of live HTTP sessions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "messaging/UserSession.h"
#include "runtime/MRSWLock.h"
#include "runtime/THashTable.h"

class ATVEFSessionTable;

// One reply handed from the event's thread to a waiting request thread. The event stores the
// reply before it signals; the waiter takes it after its wait. Safe from any thread.
class ReplySlot {
 public:
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot();

  // Keeps the message (one reference added; an earlier one is released) and wakes the waiter.
  void put(OVMessage* message);
  // Wakes the waiter with no reply.
  void wakeEmpty();
  // The kept reply, whose reference passes to the caller, once the slot is signalled within
  // timeoutMs; null when the time runs out or it was woken empty.
  OVMessage* wait(int32_t timeoutMs);

 private:
  // Takes over the reference of reply (may be null), releases the one before, wakes the waiter.
  void store(OVMessage* reply);

  std::mutex mutex_;
  std::condition_variable signalled_;
  bool isSet_ = false;          // guarded by mutex_
  OVMessage* reply_ = nullptr;  // guarded by mutex_; one reference
};

// Made by a login request under a random id (never 0), it lives in the session table while its
// user is logged in. It keeps only the event's LoginResponseMessage, for the login request that
// waits for it: HTTP clients get no broadcasts. teardown takes it out of the table, once, however
// many paths tear it down (a logout, the event's end, a login that got no answer).
class ATVEFUserSession : public UserSession {
 public:
  ATVEFUserSession(int32_t blockId, std::shared_ptr<ATVEFSessionTable> table);
  ~ATVEFUserSession() override;

  int32_t getSessionId() const { return sessionId_; }
  int32_t getBlockId() const { return blockId_; }

  // Event's thread: a LoginResponseMessage becomes the kept reply; anything else is ignored. 0.
  int sendMessage(OVMessage* message) override;
  // Any thread: out of the session table (the table's reference goes); a login still waiting
  // wakes without a reply.
  void teardown() override;
  // "3".
  const HVNString& getTypeString() override;

  // Request thread: the login response (reference to the caller) within the time, else null.
  OVMessage* waitForReply(int32_t timeoutMs) { return reply_.wait(timeoutMs); }

 private:
  const int32_t sessionId_;
  const int32_t blockId_;
  const std::shared_ptr<ATVEFSessionTable> table_;
  ReplySlot reply_;
};

// The session a blocking submission hands to the event, so that the event's answer, whatever its
// type, wakes the waiting request; everything else goes to the target session, of which it holds
// a reference.
class ATVEFUserSessionProxy : public UserSession {
 public:
  explicit ATVEFUserSessionProxy(ATVEFUserSession* target);
  ~ATVEFUserSessionProxy() override;

  void setUserData(UserData* userData) override { target_->setUserData(userData); }
  UserData* getUserData() override { return target_->getUserData(); }
  // Keeps the message, whatever its type, and wakes the waiter. 0.
  int sendMessage(OVMessage* message) override;
  // Wakes the waiter with no reply, then tears the target down.
  void teardown() override;
  const HVNString& getTypeString() override { return target_->getTypeString(); }

  OVMessage* waitForReply(int32_t timeoutMs) { return reply_.wait(timeoutMs); }

 private:
  ATVEFUserSession* const target_;
  ReplySlot reply_;
};

// Every live HTTP session by id, one reference of each. Safe from any thread; sessions keep the
// table alive, so one torn down after the page interface has gone still finds it.
class ATVEFSessionTable {
 public:
  static constexpr int kBucketCount = 500;

  ATVEFSessionTable() = default;
  ATVEFSessionTable(const ATVEFSessionTable&) = delete;
  ATVEFSessionTable& operator=(const ATVEFSessionTable&) = delete;
  ~ATVEFSessionTable();

  // Takes over the caller's reference of the session.
  void insert(ATVEFUserSession* session);
  // The session with that id, with a reference for the caller, or null.
  ATVEFUserSession* find(int32_t sessionId);
  // Takes this very session out and releases the table's reference; false when it is not there
  // (already removed).
  bool remove(ATVEFUserSession* session);
  // Releases every session (shut-down).
  void clear();
  int count();

 private:
  MRSWLock lock_;
  IntegerHashFunc hashFunc_;
  THashTable<int, ATVEFUserSession*> sessions_{&hashFunc_, kBucketCount};  // guarded by lock_
};
