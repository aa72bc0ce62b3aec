// UdpPartialSessions: the sessions waiting for their login by address, and who gives way.
#include "server/access/UdpPartialSessions.h"

#include "server/access/TickClock.h"
#include "server/access/UdpDataSession.h"

// Each address has its list of entries, and an ordered set ranks the addresses, so the one to give
// way is simply the set's first. Entries and rank move together in change: the old rank goes
// before the edit, because it can be found only by the old size and front serial, and the new rank
// goes in afterwards. add, remove and takeOlderThan pass their edits in as lambdas, while takeAll
// empties everything directly.
template <class Edit>
void UdpPartialSessions::change(uint32_t address, Edit edit) {
  auto held = byAddress_.try_emplace(address).first;
  Entries& entries = held->second;
  if (!entries.empty()) ranks_.erase(rankOf(address, entries));
  const size_t before = entries.size();
  edit(entries);
  count_ += static_cast<int32_t>(entries.size()) - static_cast<int32_t>(before);
  if (entries.empty()) {
    byAddress_.erase(held);
  } else {
    ranks_.insert(rankOf(address, entries));
  }
}

UdpDataSession* UdpPartialSessions::add(UdpDataSession* session) {
  UdpDataSession* gaveWay = nullptr;
  // With capacity 2 and one address holding serials 0 and 1, a newcomer from another address takes
  // out serial 0, and count_ goes from 2 to 1 and back to 2.
  if (count_ >= capacity_ && !ranks_.empty()) {
    change(ranks_.begin()->address, [&](Entries& entries) {
      gaveWay = entries.front().session;
      entries.pop_front();
    });
  }
  change(session->getAddress(), [&](Entries& entries) {
    entries.push_back({session, nextSerial_++});
  });
  return gaveWay;
}

bool UdpPartialSessions::remove(UdpDataSession* session) {
  if (byAddress_.count(session->getAddress()) == 0) return false;
  bool found = false;
  change(session->getAddress(), [&](Entries& entries) {
    entries.remove_if([&](const Entry& entry) {
      if (entry.session != session) return false;
      found = true;
      return true;
    });
  });
  return found;
}

std::vector<UdpDataSession*> UdpPartialSessions::takeOlderThan(uint32_t now, int32_t ageMs) {
  std::vector<uint32_t> addresses;  // change forgets the addresses it empties
  addresses.reserve(byAddress_.size());
  for (const auto& held : byAddress_) addresses.push_back(held.first);
  std::vector<UdpDataSession*> taken;
  for (uint32_t address : addresses) {
    change(address, [&](Entries& entries) {
      entries.remove_if([&](const Entry& entry) {
        // With ageMs 30000, an age of 30000 stays and 30001 goes; an age that reads as negative
        // stays too.
        const auto age = static_cast<int32_t>(elapsedTicks(entry.session->getCreatedTick(), now));
        if (age <= ageMs) return false;
        taken.push_back(entry.session);
        return true;
      });
    });
  }
  return taken;
}

std::vector<UdpDataSession*> UdpPartialSessions::takeAll() {
  std::vector<UdpDataSession*> taken;
  for (const auto& held : byAddress_) {
    for (const Entry& entry : held.second) taken.push_back(entry.session);
  }
  // nextSerial_ runs on, so serials stay unique.
  byAddress_.clear();
  ranks_.clear();
  count_ = 0;
  return taken;
}
