// LeaderBoardMessage: an event's best users by one score type, its special users, and the
// per-server lists from which a master server merges the board.
#pragma once

#include <cstdint>

#include "messaging/ContentItemMessage.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"

class LeaderBoardMessage : public WireMessage<LeaderBoardMessage, ContentItemMessage> {
 public:
  struct LeaderInfo {
    HVNString name;  // the user's screen name
    HVNString info;
    int32_t score = 0;
    int32_t time = 0;  // the user's time counter
    uint32_t uniqueId = 0;
  };
  using Leaders = TList<LeaderInfo>;
  // One server's last leaders document.
  struct SlaveLeaders {
    int32_t serverId = 0;
    int32_t load = 0;  // users on that server
    Leaders leaders;
    Leaders specialUsers;
  };

  LeaderBoardMessage() : WireMessage(kLeaderBoard) {}

  // Stores one server's "leaders" document (root attributes "server-id" and "server-load";
  // children "user" and "special-user"), replacing that server's earlier one. Returns the
  // number of children, those of other names (stored nowhere) included.
  virtual int readSlaveLeaders(AdvXMLParser::Element* root);
  // Rebuilds total users, leaders and special users from the servers' records: every record's
  // users ranked by compareLeaders, cut at the participants (special places). Returns 0.
  virtual int mergeSlaveLeaders();

  // Negative when a ranks before b (higher score; equal scores, lower time), positive when
  // after, 0 when equal. Compares without subtracting, so extreme scores cannot overflow.
  static int compareLeaders(const LeaderInfo& a, const LeaderInfo& b);

  int32_t getParticipants() const { return participants_; }
  int32_t getSpecialPlaces() const { return specialPlaces_; }
  int32_t getLeaderboardType() const { return leaderboardType_; }
  bool getRankAllUsers() const { return rankAllUsers_; }
  int32_t getTotalUsers() const { return totalUsers_; }
  // A rank the event sets on each user's copy; no form of the message carries it.
  void setUserRank(int32_t rank) { userRank_ = rank; }
  int32_t getUserRank() const { return userRank_; }
  const Leaders& getLeaders() const { return leaders_; }
  const Leaders& getSpecialUsers() const { return specialUsers_; }
  // Points the iterator at the first leader.
  void getLeaderIterator(Leaders::ConstIterator& iterator) const {
    iterator = Leaders::ConstIterator(leaders_);
  }

  int toFieldList(FieldList& list) override;
  // -1 unless the element is a "leaderboard".
  int fromXML(AdvXMLParser::Element* element) override;
  // "participants" and "special-users" are the numbers of users held, not the places.
  int fillXMLElement(AdvXMLParser::Element* element) override;
  // Sets "participants" and "special-users" of the board's XML form to the places instead: for
  // the store and the servers that merge the board next, which would otherwise keep no more
  // users than this board holds.
  void writePlaces(AdvXMLParser::Element* element) const;
  HVNString toATVEFTrigger() override;

  // "111": leader and special-user counts, leaderboard type; "ss44" per leader, then per
  // special user (name, info, score, time). Unique ids, places, total users and the flag do
  // not travel.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    const int32_t leaders = v.count(m.leaders_.count(), ListCount::k8Bits);
    const int32_t specialUsers = v.count(m.specialUsers_.count(), ListCount::k8Bits);
    v.int8(m.leaderboardType_);
    auto user = [](auto& fields, auto& leader) {
      fields.text(leader.name);
      fields.text(leader.info);
      fields.int32(leader.score);
      fields.int32(leader.time);
    };
    v.entries(m.leaders_, leaders, user);
    v.entries(m.specialUsers_, specialUsers, user);
  }

 private:
  int32_t participants_ = 0;   // leader places kept by the merge
  int32_t specialPlaces_ = 0;  // special-user places kept by the merge
  int32_t totalUsers_ = 0;
  bool rankAllUsers_ = false;
  int32_t userRank_ = 0;
  Leaders leaders_;  // best first
  Leaders specialUsers_;
  int32_t leaderboardType_ = 0;  // the score type users are ranked by
  // By server id, in the order the servers first reported.
  TLookupList<int32_t, SlaveLeaders> serverLists_;
};
