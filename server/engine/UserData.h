// UserData, the event's record of one logged-in user, UserHashFunc, the hash of the event's
// user table, and UniqueIdSequence, which numbers an event's users.
#pragma once

#include <cstdint>
#include <ctime>

#include "messaging/UserSession.h"
#include "runtime/HVNString.h"
#include "runtime/THashTable.h"

// The index of a point counter and of a time counter. Type 0 is cleared by the event's reset of
// points, type 1 never, type 2 starts at the login's start score and is never cleared.
using ScoreType = int32_t;

// Made, changed and deleted on its event's thread only; no lock. Holds one reference to its
// session for its whole life, so a session outlives every record that points to it.
class UserData {
 public:
  static constexpr int kScoreTypes = 3;

  UserData(UserSession* session, uint32_t uniqueId, const HVNString& username,
           const HVNString& userInfo, int32_t startScore, const HVNString& email);
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;
  virtual ~UserData();

  void setIdentity(const HVNString& username, const HVNString& userInfo, const HVNString& email);
  // Adds to all three point counters and all three time counters; peer values wrap.
  void addPoints(int32_t points, int32_t time);
  // Clears the points of score type 0 only.
  void resetPoints() { points_[0] = 0; }
  // For score types 0, 1 and 2 only.
  int32_t getPoints(ScoreType scoreType) const { return points_[scoreType]; }
  int32_t getTime(ScoreType scoreType) const { return time_[scoreType]; }
  uint32_t getUniqueId() const { return uniqueId_; }
  const HVNString& getUsername() const { return username_; }
  const HVNString& getUserInfo() const { return userInfo_; }
  const HVNString& getEmail() const { return email_; }
  // Without taking a reference.
  UserSession* getSession() const { return session_; }
  int32_t getLocalRank() const { return localRank_; }
  void setLocalRank(int32_t rank) { localRank_ = rank; }
  int32_t getSystemRank() const { return systemRank_; }
  void setSystemRank(int32_t rank) { systemRank_ = rank; }
  int32_t getSecondsSinceLogin() const;

 private:
  int32_t points_[kScoreTypes];
  int32_t time_[kScoreTypes] = {0, 0, 0};
  uint32_t uniqueId_;
  int32_t localRank_ = 0;
  int32_t systemRank_ = 0;
  HVNString username_;
  HVNString userInfo_;
  HVNString email_;
  UserSession* session_;  // counted reference
  time_t loginTime_;
};

// The bucket of a unique id: the id modulo the bucket count.
class UserHashFunc : public THashFunc<unsigned int> {
 public:
  int hash(const unsigned int& key, int bucketCount) const override;
};

// The unique ids of one event's users: the server id in the 12 bits above bit 19, a sequence
// number from 1 in the low 20 bits. After 1,048,575 logins the sequence starts again at 1
// (never touching the server id bits), skipping the ids still in use.
class UniqueIdSequence {
 public:
  static constexpr uint32_t kSequenceBits = 20;
  static constexpr uint32_t kSequenceMask = (1u << kSequenceBits) - 1;

  explicit UniqueIdSequence(uint32_t serverId)
      : serverBits_((serverId & 0xFFFu) << kSequenceBits) {}

  // The next id for which inUse(id) is false; 0 when every id of this server is in use.
  template <typename InUse>
  uint32_t next(InUse inUse) {
    for (uint32_t tries = 0; tries < kSequenceMask; ++tries) {
      last_ = last_ == kSequenceMask ? 1 : last_ + 1;
      const uint32_t id = serverBits_ | last_;
      if (!inUse(id)) return id;
    }
    return 0;
  }

 private:
  uint32_t serverBits_;
  uint32_t last_ = 0;
};
