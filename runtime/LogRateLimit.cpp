// LogRateLimit: fixed windows of a steady clock, and the limited trace line.
#include "runtime/LogRateLimit.h"

#include <chrono>

#include "runtime/Trace.h"

int64_t LogRateLimit::steadyMilliseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

LogRateLimit::LogRateLimit(int32_t burst, int64_t intervalMs, Clock clock)
    : burst_(burst), intervalMs_(intervalMs), clock_(std::move(clock)) {}

bool LogRateLimit::admit(int64_t nowMs, int32_t& heldBack) {
  std::lock_guard<std::mutex> guard(mutex_);
  // With burst 10 and interval 1000, ten calls at 0 ms pass, an eleventh at 999 is refused, and
  // one at 1000 opens a new window with heldBack 1.
  if (!started_ || nowMs - windowStartMs_ >= intervalMs_) {
    started_ = true;
    windowStartMs_ = nowMs;
    passedInWindow_ = 0;
  }
  if (passedInWindow_ >= burst_) {
    ++heldBack_;
    return false;
  }
  ++passedInWindow_;
  heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

bool LogRateLimit::admit(const std::function<void(const std::string&)>& writeCount) {
  int32_t heldBack = 0;
  if (!admit(clock_(), heldBack)) return false;
  if (heldBack > 0) {
    writeCount(std::to_string(heldBack) + " more lines like the next one were not written");
  }
  return true;
}

void traceLogLimited(LogRateLimit& limit, const std::string& text, int level) {
  if (limit.admit([&](const std::string& count) { traceLog(count, level); })) traceLog(text, level);
}
