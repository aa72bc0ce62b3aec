// Rtt: the smoothed estimate and the resend backoff.
#include "server/access/Rtt.h"

#include "server/access/TickClock.h"

void Rtt::startTimer(uint32_t now) {
  tries_ = 0;
  timeout_ = estimate_;
  startTick_ = now;
}

void Rtt::sample(uint32_t now) {
  // Read as signed, as the clients do; 64 bits, so that no round trip can overflow the sum.
  const int64_t elapsed = static_cast<int32_t>(elapsedTicks(startTick_, now));
  estimate_ = clamp(estimate_ + (elapsed - estimate_) / 8);
}

bool Rtt::backoff() {
  timeout_ = static_cast<int32_t>(int64_t{timeout_} * 5 / 4);
  if (++tries_ > kMaxResends) {
    tries_ = 0;
    return false;
  }
  return true;
}

int32_t Rtt::clamp(int64_t value) {
  if (value < kMinEstimateMs) return kMinEstimateMs;
  if (value > kMaxEstimateMs) return kMaxEstimateMs;
  return static_cast<int32_t>(value);
}
