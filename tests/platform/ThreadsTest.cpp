/*
 * Checks that a thread's id stays the same between calls, and that a second thread's differs and
 * is nonzero.
 */
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Threads, IdsDifferBetweenThreadsAndStayFixed) {
  uint32_t mine = platform::currentThreadId();
  EXPECT_EQ(mine, platform::currentThreadId());
  uint32_t other = 0;
  std::thread([&] { other = platform::currentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}
