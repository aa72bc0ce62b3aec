// ModuleCalls: at most its limit of calls at once, the others in arrival order, and a stop that
// refuses what waits and waits for what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host/ModuleCalls.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // every wait ends, even on a loaded machine

// What the calls did, in order, for every thread to add to and the test to wait on.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  bool waitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return has(entry); });
  }
  bool contains(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return has(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  bool has(const std::string& entry) const {
    for (const std::string& e : entries_) {
      if (e == entry) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A call that runs until it is let go, as a login waits for its event.
class HeldCall : public ModuleCalls::Call {
 public:
  HeldCall(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void run() override {
    journal_.add("run " + name_);
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return free_; });
    lock.unlock();
    journal_.add("end " + name_);
  }
  void refuse() override { journal_.add("refused " + name_); }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    released_.notify_all();
  }

 private:
  Journal& journal_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
};

// Lets the calls go however a test ends, so that the stop that waits for them ends too.
struct LetGoAtEnd {
  std::vector<HeldCall*> calls;
  ~LetGoAtEnd() {
    for (HeldCall* call : calls) call->letGo();
  }
};

TEST(ModuleCallsTest, AtMostTheLimitRunAndTheOthersWaitTheirTurnInOrder) {
  Journal journal;
  HeldCall a(journal, "a"), b(journal, "b"), c(journal, "c"), d(journal, "d");
  ModuleCalls calls(2);
  const LetGoAtEnd guard{{&a, &b, &c, &d}};
  calls.submit(&a);
  calls.submit(&b);
  ASSERT_TRUE(journal.waitFor("run a"));
  ASSERT_TRUE(journal.waitFor("run b"));
  calls.submit(&c);
  calls.submit(&d);
  // c takes the first thread that is done, and d the next one.
  a.letGo();
  ASSERT_TRUE(journal.waitFor("run c"));
  b.letGo();
  ASSERT_TRUE(journal.waitFor("run d"));
  c.letGo();
  d.letGo();
  ASSERT_TRUE(journal.waitFor("end d"));
  calls.stop();
  const std::vector<std::string> entries = journal.entries();
  auto at = [&](const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) - entries.begin();
  };
  // Neither waiting call began before a thread was done with its call.
  EXPECT_LT(at("end a"), at("run c"));
  EXPECT_LT(at("end b"), at("run d"));
  EXPECT_LT(at("run c"), at("run d"));
}

TEST(ModuleCallsTest, StopRefusesTheWaitingCallsAndWaitsForTheRunningOnes) {
  Journal journal;
  HeldCall running(journal, "running"), waiting(journal, "waiting"), late(journal, "late");
  ModuleCalls calls(1);
  calls.submit(&running);
  ASSERT_TRUE(journal.waitFor("run running"));
  calls.submit(&waiting);
  auto stopped = std::async(std::launch::async, [&] { calls.stop(); });
  // Lets the running call go however the test ends, so that the stop it waits for ends too.
  const LetGoAtEnd guard{{&running}};
  ASSERT_TRUE(journal.waitFor("refused waiting"));
  running.letGo();
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  // stop returned only once the running call had ended.
  EXPECT_TRUE(journal.contains("end running"));
  // After the stop a call is refused at once, on the caller's thread.
  calls.submit(&late);
  EXPECT_TRUE(journal.contains("refused late"));
  EXPECT_FALSE(journal.contains("run waiting"));
  calls.stop();  // again: nothing left to do
}

}  // namespace
