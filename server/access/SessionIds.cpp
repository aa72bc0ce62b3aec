// SessionIds: random ids, unique among the live sessions.
#include "server/access/SessionIds.h"

#include <sys/random.h>

#include <mutex>
#include <random>
#include <unordered_set>

namespace {

std::mutex liveLock;
std::unordered_set<int32_t>& liveIds() {
  static auto* ids = new std::unordered_set<int32_t>();  // outlives every session
  return *ids;
}

uint32_t randomWord() {
  uint32_t word = 0;
  if (::getrandom(&word, sizeof word, 0) == static_cast<ssize_t>(sizeof word)) return word;
  // Only before the kernel's pool is ready, or on a kernel without getrandom.
  static std::random_device device;
  return device();
}

// An id made of the random bits that `mask` keeps, unique among the live ones.
int32_t allocateUnique(uint32_t mask) {
  std::lock_guard<std::mutex> guard(liveLock);
  for (;;) {
    auto id = static_cast<int32_t>(randomWord() & mask);
    if (id == 0 || id == SessionIds::kUnset) continue;
    if (liveIds().insert(id).second) return id;
  }
}

}  // namespace

int32_t SessionIds::allocate() { return allocateUnique(0xFFFFFFFFu); }

int32_t SessionIds::allocatePositive() { return allocateUnique(0x7FFFFFFFu); }

void SessionIds::release(int32_t id) {
  std::lock_guard<std::mutex> guard(liveLock);
  liveIds().erase(id);
}
