// LogRateLimit: bursts per window, the count of held-back lines, and the limited trace line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/LogRateLimit.h"
#include "tests/runtime/TestSupport.h"

TEST(LogRateLimit, LetsABurstThroughPerWindowAndCountsTheRest) {
  LogRateLimit limit(3, 1000);
  int32_t heldBack = -1;
  struct Step {
    int64_t nowMs;
    bool admitted;
    int32_t heldBack;  // read only when admitted
  } steps[] = {
      {5000, true, 0},  {5001, true, 0},  {5999, true, 0},
      {5999, false, 0}, {5999, false, 0},  // the burst is used up
      {6000, true, 2},                     // a new window says what it held back
      {6001, true, 0},  {6002, true, 0},  {6003, false, 0},
      {9000, true, 1},  // however long the pause
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nowMs);
    heldBack = -1;
    EXPECT_EQ(limit.admit(step.nowMs, heldBack), step.admitted);
    if (step.admitted) {
      EXPECT_EQ(heldBack, step.heldBack);
    }
  }
}

TEST(LogRateLimit, ALimitedTraceLineKeepsItsTextAndIsPrecededByTheCount) {
  TempTraceDir traces;
  // The clock moves only when the test moves it: all 50 writes fall in one window however slowly
  // they are made.
  int64_t nowMs = 1000;
  LogRateLimit limit(2, 300, [&] { return nowMs; });
  for (int i = 0; i < 50; ++i) traceLogLimited(limit, "bad request", 1);
  nowMs += 350;
  traceLogLimited(limit, "bad request", 1);
  std::vector<std::string> texts;
  for (const std::string& line : traces.traceLines()) texts.push_back(traceText(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"bad request", "bad request",
                                             "48 more lines like the next one were not written",
                                             "bad request"}));
}
