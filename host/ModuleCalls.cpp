// ModuleCalls: calls handed to idle threads, or queued for the next thread that is done.
#include "host/ModuleCalls.h"

#include <algorithm>

// Under one mutex, submit gives a call to an idle worker, a new thread or the queue; run and
// refuse happen outside that lock. Workers alternate between run and nextCall until a wake brings
// a null call. A limit of 0 becomes 1, else calls would queue with no thread to take them.
ModuleCalls::ModuleCalls(unsigned limit) : limit_(std::max(1u, limit)) {}

ModuleCalls::~ModuleCalls() { stop(); }

void ModuleCalls::submit(Call* call) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    lock.unlock();
    call->refuse();
    return;
  }
  if (!idle_.empty()) {
    // Leaving idle_ under the lock reserves the worker, so no other submit or stop overwrites its
    // call.
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->call = call;
    lock.unlock();
    worker->wake();
  } else if (workers_.size() < limit_) {
    auto worker = std::make_unique<Worker>();
    worker->call = call;
    Worker& started = *worker;
    worker->thread = std::thread([this, &started] { work(started); });
    workers_.push_back(std::move(worker));
  } else {
    waiting_.push_back(call);
  }
}

void ModuleCalls::stop() {
  std::deque<Call*> refused;
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    refused.swap(waiting_);
    // Joining must happen unlocked, as finishing threads need mutex_ in nextCall.
    workers.swap(workers_);
    for (Worker* worker : idle_) {
      worker->call = nullptr;
      worker->wake();
    }
    idle_.clear();
  }
  for (Call* call : refused) call->refuse();
  for (const std::unique_ptr<Worker>& worker : workers) worker->thread.join();
}

void ModuleCalls::work(Worker& worker) {
  Call* call = nullptr;
  {
    // The first call was handed over with the thread, under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    call = worker.call;
  }
  while (call != nullptr) {
    call->run();
    call = nextCall(worker);
    if (call == nullptr) {
      // A wake posted before this sleep is counted by the semaphore, not lost.
      worker.sleep();
      call = worker.call;
    }
  }
}

ModuleCalls::Call* ModuleCalls::nextCall(Worker& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiting_.empty()) {
    Call* call = waiting_.front();
    waiting_.pop_front();
    return call;
  }
  // Cleared before idle_ lists the worker; later, it could erase a newly handed call.
  worker.call = nullptr;
  if (stopping_) {
    worker.wake();  // ends at once: nothing will hand it another call
  } else {
    idle_.push_back(&worker);
  }
  return nullptr;
}
