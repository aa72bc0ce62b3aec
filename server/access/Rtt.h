// Rtt: the round-trip estimator behind a UDP session's resend timeouts.
#pragma once

#include <cstdint>

// A smoothed round trip, kept within kMinEstimateMs to kMaxEstimateMs, from which each message
// in flight takes its first timeout; every resend makes the timeout 1.25 times longer (not
// bounded), and after kMaxResends resends the message is to be given up. Times are tick counts
// (TickClock.h). Not thread-safe: its session's lock guards it.
class Rtt {
 public:
  static constexpr int32_t kMinEstimateMs = 2000;
  static constexpr int32_t kMaxEstimateMs = 5000;
  static constexpr int32_t kMaxResends = 4;

  // A message has just gone out for the first time at now.
  void startTimer(uint32_t now);
  int32_t getTimeout() const { return timeout_; }
  // The acknowledgement came at now: the time since startTimer moves the estimate an eighth of
  // the way towards it.
  void sample(uint32_t now);
  // Lengthens the timeout for one more resend; false (and the count starts over) once
  // kMaxResends have been allowed for this message.
  bool backoff();
  int32_t getEstimate() const { return estimate_; }

  static int32_t clamp(int64_t value);

 private:
  uint32_t startTick_ = 0;
  int32_t estimate_ = kMinEstimateMs;
  int32_t timeout_ = kMinEstimateMs;
  int32_t tries_ = 0;
};
