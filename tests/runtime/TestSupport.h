// Test helpers: a private trace directory, reading files, bounded waiting.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Events.h"
#include "runtime/OVException.h"
#include "runtime/Reactor.h"
#include "runtime/Trace.h"

// Points the trace and crash files at a fresh directory for the life of a test.
class TempTraceDir {
 public:
  TempTraceDir() {
    char pattern[] = "/tmp/vessik-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    setTraceDirectory(dir_);
  }
  ~TempTraceDir() {
    std::remove(tracePath().c_str());
    std::remove(crashPath().c_str());
    ::rmdir(dir_.c_str());
    setTraceDirectory("");
  }
  std::string tracePath() const { return dir_ + "/vessik.log"; }
  std::string crashPath() const { return dir_ + "/VessikCrashes.txt"; }
  std::vector<std::string> traceLines() const { return readLines(tracePath()); }
  std::vector<std::string> crashLines() const { return readLines(crashPath()); }

  static std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

// Polls `done` until it holds or the limit passes; true when it held.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The text part of a trace line "<time> [<thread>] <text>".
inline std::string traceText(const std::string& line) {
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// The text of the OVException that `action` throws (with code 0, as misuse always has), or
// "(nothing thrown)".
template <typename Action>
std::string thrownText(Action action) {
  try {
    action();
  } catch (const OVException& e) {
    EXPECT_EQ(e.getCode(), 0);
    return e.getMessage();
  }
  return "(nothing thrown)";
}

// Runs a function once, on whatever thread executes it.
class LambdaTask : public Task {
 public:
  explicit LambdaTask(std::function<void()> work) : work_(std::move(work)) {}
  void execute() override { work_(); }
  void cancel() override {}

 private:
  std::function<void()> work_;
};

// Runs `work` on the reactor's thread and waits (bounded) for it.
inline void runOnReactor(Reactor& reactor, const std::function<void()>& work) {
  platform::AutoResetEvent done;
  LambdaTask task([&] {
    work();
    done.set();
  });
  reactor.queueTask(&task);
  ASSERT_TRUE(done.wait(10000));
}
