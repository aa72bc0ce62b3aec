/*
 * Forks three children that install the fault handler and then die, by a forbidden write, a
 * forbidden read and a raised SIGILL. For each one the parent checks the ending signal and the
 * message on standard error. Afterwards it reads the trace directory the children shared and
 * expects their crash lines in order.
 */
#include "runtime/FaultHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>

#include "tests/runtime/TestSupport.h"

namespace {

// A page that faults on any access, so the fault address is known exactly.
char* guardPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<char*>(page);
}

std::string hexAddress(const void* p) {
  char text[32];
  // Lower-case hex without padding, to match the address in the crash line character by character.
  std::snprintf(text, sizeof text, "0x%lx", reinterpret_cast<unsigned long>(p));
  return text;
}

}  // namespace

TEST(FaultHandlerDeathTest, WritesTheCrashLineThenDiesOfTheSignal) {
  // Forked at this point, so the child writes to this test's trace directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempTraceDir dir;
  char* page = guardPage();
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EXIT(
      {
        installFaultHandler();
        *reinterpret_cast<volatile char*>(page + 16) = 1;
      },
      testing::KilledBySignal(SIGSEGV), "Access violation writing data at address");
  // Another offset than the write's, so that the two crash lines cannot be mistaken for each
  // other.
  EXPECT_EXIT(
      {
        installFaultHandler();
        char c = *reinterpret_cast<volatile char*>(page + 32);
        (void)c;
      },
      testing::KilledBySignal(SIGSEGV), "Access violation reading data at address");
  // raise involves no memory access, so the line names the exception type and no address.
  EXPECT_EXIT(
      {
        installFaultHandler();
        ::raise(SIGILL);
      },
      testing::KilledBySignal(SIGILL), "Received a system exception of type 0xc000001d");
  auto lines = dir.crashLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Access violation writing data at address " + hexAddress(page + 16));
  EXPECT_EQ(lines[1], "Access violation reading data at address " + hexAddress(page + 32));
  EXPECT_EQ(lines[2], "Received a system exception of type 0xc000001d");
  ::munmap(page, 4096);
}
