// Thread identity, sleeping and the tick count on Linux.
#include "platform/Threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {

uint32_t currentThreadId() {
  // Constant-initialised, so reading it needs no per-call initialisation guard.
  static thread_local uint32_t id = 0;
  if (id == 0) id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void sleepMilliseconds(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t tickCount() {
  const auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace platform
