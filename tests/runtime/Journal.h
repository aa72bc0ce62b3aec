// Journal: what the code under test did, in order, recorded from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/runtime/TestSupport.h"

// Every access to the entries takes the mutex and readers work on a copy, so a test can look while
// other threads are still adding.
class Journal {
 public:
  virtual ~Journal() = default;

  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }
  // The entries that start with `prefix`, in order.
  std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> found;
    // The loop walks a copy taken under the lock, so entries added meanwhile are missed but cannot
    // disturb it.
    for (const std::string& entry : entries()) {
      // With position 0, rfind can match only at the start of the entry; an empty prefix matches
      // every entry.
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
  }
  size_t countOf(const std::string& prefix) { return matching(prefix).size(); }
  bool has(const std::string& entry) {
    std::vector<std::string> all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

  // Bounded waits, true when the journal got there.
  bool waitFor(const std::string& entry,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Each check takes the lock anew and holds nothing in between, so recording threads are not
    // blocked by the wait.
    return waitUntil([&] { return has(entry); }, limit);
  }
  bool waitForSize(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // At least n, not exactly n, so entries that arrive between two checks cannot make the wait
    // miss its goal.
    return waitUntil([&] { return size() >= n; }, limit);
  }
  bool waitForCount(const std::string& prefix, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil([&] { return countOf(prefix) >= n; }, limit);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};
