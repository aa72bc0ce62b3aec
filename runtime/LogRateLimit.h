// LogRateLimit: a cap on how often a line caused by a peer's bad input is written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Lets a burst of lines through per interval and holds back the rest, so that a peer repeating
// a bad request cannot fill the disk with one line per request. The first line let through after
// some were held back is preceded by one that counts them; the lines themselves keep their text.
// Safe from any thread.
class LogRateLimit {
 public:
  static constexpr int32_t kBurst = 10;
  static constexpr int64_t kIntervalMs = 1000;

  // Milliseconds of a steady clock.
  using Clock = std::function<int64_t()>;
  static int64_t steadyMilliseconds();

  explicit LogRateLimit(int32_t burst = kBurst, int64_t intervalMs = kIntervalMs,
                        Clock clock = steadyMilliseconds);

  // Whether a line may be written at nowMs (milliseconds of a steady clock). When it may,
  // heldBack is the number of lines held back since the last one let through.
  bool admit(int64_t nowMs, int32_t& heldBack);
  // Whether a line may be written at the time the clock tells. When it may after some were
  // held back, writeCount is first given the line that counts them, to write before it.
  bool admit(const std::function<void(const std::string&)>& writeCount);

 private:
  const int32_t burst_;
  const int64_t intervalMs_;
  const Clock clock_;
  std::mutex mutex_;
  int64_t windowStartMs_ = 0;
  int32_t passedInWindow_ = 0;
  int32_t heldBack_ = 0;
  bool started_ = false;
};

// A trace line under a limit, with the count line before it when lines were held back.
void traceLogLimited(LogRateLimit& limit, const std::string& text, int level);
