// UdpPartialSessions: the UDP sessions that have not logged in yet, by their clients' addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <unordered_map>
#include <vector>

class UdpDataSession;

// At most a capacity of them. A session request is one datagram from an address that nobody
// checks, and its session waits up to a minute for the purge, so past the capacity the address
// that holds the most sessions gives its oldest up to the new one (of addresses that hold as
// many, the one whose oldest session is the oldest). An address that floods requests so holds
// only the room that the others leave and keeps no viewer of another address from logging in;
// a receiver or a NAT that asks again and again is never refused either.
//
// Holds pointers only: the caller keeps the reference that each entry stands for. Not
// thread-safe: the interface's lock of the partial sessions guards it.
class UdpPartialSessions {
 public:
  explicit UdpPartialSessions(int32_t capacity) : capacity_(capacity) {}

  // Holds the session. At the capacity, the one that gave way to it (no longer held), else null.
  UdpDataSession* add(UdpDataSession* session);
  // Lets the session go; false when it was not held.
  bool remove(UdpDataSession* session);
  // Lets go of every session more than ageMs old at the tick count now (its age by the tick
  // rule, read as a signed number) and returns them.
  std::vector<UdpDataSession*> takeOlderThan(uint32_t now, int32_t ageMs);
  // Lets go of every session and returns them.
  std::vector<UdpDataSession*> takeAll();
  int32_t count() const { return count_; }

 private:
  struct Entry {
    UdpDataSession* session;
    uint64_t serial;  // the order of adding, over every address
  };
  using Entries = std::list<Entry>;  // one address's, oldest first
  // An address's place in the order in which addresses give way: the most sessions first, then
  // the oldest first session.
  struct Rank {
    size_t count;
    uint64_t oldest;
    uint32_t address;
    bool operator<(const Rank& other) const {
      if (count != other.count) return count > other.count;
      return oldest < other.oldest;  // serials are unique
    }
  };

  // Every change of an address's entries goes through here, so that its rank follows and an
  // address that holds none is forgotten. The address holds entries or edit adds one.
  template <class Edit>
  void change(uint32_t address, Edit edit);
  static Rank rankOf(uint32_t address, const Entries& entries) {
    return {entries.size(), entries.front().serial, address};
  }

  const int32_t capacity_;
  int32_t count_ = 0;
  uint64_t nextSerial_ = 0;
  std::unordered_map<uint32_t, Entries> byAddress_;  // network order; none empty
  std::set<Rank> ranks_;                             // one per address, first gives way first
};
