/*
 * Checks the lines that the trace and crash writers leave in a directory held by TempTraceDir.
 * Each test makes that directory before it writes and then reads the lines back through it. Trace
 * lines carry a time and thread prefix, while writeCrashLine adds none.
 */
#include "runtime/Trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "platform/Threads.h"
#include "runtime/OVException.h"
#include "runtime/Task.h"
#include "tests/runtime/TestSupport.h"

TEST(Trace, LineHasTimeThreadAndText) {
  TempTraceDir dir;
  traceLog("hello there", 2);
  auto lines = dir.traceLines();
  ASSERT_EQ(lines.size(), 1u);
  // ctime text without its newline: "Sun Dec 27 12:01:23 2026".
  std::regex shape(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \[(\d+)\] hello there)");
  std::smatch match;
  // regex_match must cover the whole line, so anything extra before the time or after the text
  // fails here.
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  EXPECT_EQ(match[1].str(), std::to_string(platform::currentThreadId()));
}

TEST(Trace, EmptyTextAndLevelZeroWriteNothing) {
  TempTraceDir dir;
  traceLog("", 2);
  traceLog("progress", 0);
  traceLogException("where", OVException("x"), 0);
  struct stat info;
  // stat returns 0 only for a path it can find, so any other result shows that the three calls
  // left no file.
  EXPECT_NE(::stat(dir.tracePath().c_str(), &info), 0) << "no file may be created";
}

TEST(Trace, ExceptionTextIsAppended) {
  TempTraceDir dir;
  traceLogException("Caught exception in queueTask", OVException("x"), 2);
  traceLogException("std", std::runtime_error("boom"), 1);
  auto lines = dir.traceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(traceText(lines[0]), "Caught exception in queueTask : x");
  EXPECT_EQ(traceText(lines[1]), "std : boom");
}

TEST(Trace, LinesFromManyThreadsNeverTear) {
  TempTraceDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) traceLog("thread " + std::to_string(t) + std::string(100, 'x'), 1);
    });
  }
  // All writers must finish before the file is read, or the 4 * 200 = 800 lines might not all be
  // there.
  for (auto& thread : threads) thread.join();
  auto lines = dir.traceLines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // The bracket must stand right before the text and the line must end after exactly 100 x, so
    // two mixed lines cannot match.
    ASSERT_TRUE(std::regex_search(line, std::regex(R"(\] thread [0-3]x{100}$)"))) << line;
  }
}

TEST(Trace, CrashLinesAndMisusedTask) {
  TempTraceDir dir;
  writeCrashLine("Exception caught betn locks in EventRegistry::createEvent");
  // Capture starts after the first crash line, so the text compared at the end holds only what the
  // two Task calls print.
  testing::internal::CaptureStdout();
  Task base;
  base.execute();
  base.cancel();
  std::string out = testing::internal::GetCapturedStdout();
  auto lines = dir.crashLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Exception caught betn locks in EventRegistry::createEvent");
  // The misused-task text begins with a blank, so two blanks follow the bracket.
  std::string tid = std::to_string(platform::currentThreadId());
  EXPECT_NE(lines[1].find("[" + tid + "]  Old pure virtual function call: Task::execute"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("]  Old pure virtual function call: Task::cancel"), std::string::npos);
  EXPECT_EQ(out, lines[1] + "\n" + lines[2] + "\n");
}
