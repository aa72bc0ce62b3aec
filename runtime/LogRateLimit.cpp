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

bool LogRateLimit::admit(int32_t& heldBack) { return admit(clock_(), heldBack); }

std::string LogRateLimit::heldBackText(int32_t count) {
  return std::to_string(count) + " more lines like the next one were not written";
}

void traceLogLimited(LogRateLimit& limit, const std::string& text, int level) {
  int32_t heldBack = 0;
  if (!limit.admit(heldBack)) return;
  if (heldBack > 0) traceLog(LogRateLimit::heldBackText(heldBack), level);
  traceLog(text, level);
}
