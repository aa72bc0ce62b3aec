// Test helpers for code that runs on the management thread.
#pragma once

#include <functional>

#include "server/cluster/Management.h"
#include "tests/runtime/TestSupport.h"

// Runs `work` on the management thread and waits for it; with no work it waits until everything
// queued before has run.
inline void onManagement(const std::function<void()>& work = [] {}) {
  runOnReactor(*Management::instance(), work);
}
