// UserData's counters and session reference, and the user table's hash.
#include "server/engine/UserData.h"

#include "runtime/NumberText.h"

UserData::UserData(UserSession* session, uint32_t uniqueId, const HVNString& username,
                   const HVNString& userInfo, int32_t startScore, const HVNString& email)
    : points_{0, 0, startScore},
      uniqueId_(uniqueId),
      username_(username),
      userInfo_(userInfo),
      email_(email),
      session_(session),
      loginTime_(time(nullptr)) {
  if (session_ != nullptr) session_->addRef();
}

UserData::~UserData() {
  if (session_ != nullptr) session_->release();
}

void UserData::setIdentity(const HVNString& username, const HVNString& userInfo,
                           const HVNString& email) {
  username_ = username;
  userInfo_ = userInfo;
  email_ = email;
}

void UserData::addPoints(int32_t points, int32_t time) {
  // Points and times come from clients: the sums saturate, so that a flood of points can never
  // turn a leader into the last.
  for (int i = 0; i < kScoreTypes; ++i) {
    points_[i] = saturateToInt32(static_cast<int64_t>(points_[i]) + points);
    time_[i] = saturateToInt32(static_cast<int64_t>(time_[i]) + time);
  }
}

int32_t UserData::getSecondsSinceLogin() const {
  return static_cast<int32_t>(time(nullptr) - loginTime_);
}

int UserHashFunc::hash(const unsigned int& key, int bucketCount) const {
  return bucketCount > 0 ? static_cast<int>(key % static_cast<unsigned int>(bucketCount)) : 0;
}
