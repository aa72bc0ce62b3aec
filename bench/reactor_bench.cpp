// Reactor hand-off throughput: queueTask, queueTasks (batches of 64) and scheduleTask from another
// thread, each beside a plain mutex + condition-variable queue with one consumer thread. The time
// runs until the last task handed over has run.
//
// Counters: allocs/task counts every allocation made while the tasks are handed over and run;
// signals/task counts the reactor's wake-up signals.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/Reactor.h"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p =
          std::aligned_alloc(static_cast<size_t>(align), (size + static_cast<size_t>(align) - 1) &
                                                             ~(static_cast<size_t>(align) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
// gcc cannot see that these deletes pair with the mallocs above and warns about free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kBatch = 64;

// Counts its runs; the same object is queued over and over, so the hand-off itself is measured.
// Aligned to its own cache line so the consumer's count does not share one with the producer's
// locals.
class alignas(64) CountingTask : public Task {
 public:
  void execute() override { runs.fetch_add(1, std::memory_order_release); }
  void cancel() override {}
  void waitFor(long total) const {
    while (runs.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  alignas(64) std::atomic<long> runs{0};
};

class CountingReactor : public Reactor {
 public:
  ~CountingReactor() override { stop(); }
  int signal() override {
    signals.fetch_add(1, std::memory_order_relaxed);
    return Reactor::signal();
  }
  std::atomic<long> signals{0};
};

// The baseline: one consumer thread on a mutex, a condition variable and a deque.
class BaselineQueue {
 public:
  BaselineQueue() : consumer_([this] { consume(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }
  void push(Task* task) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(task);
    }
    ready_.notify_one();
  }
  void pushBatch(Task* const* tasks, int n) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.insert(queue_.end(), tasks, tasks + n);
    }
    ready_.notify_one();
  }

 private:
  void consume() {
    std::deque<Task*> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(mutex_);
        ready_.wait(guard, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      for (Task* task : batch) task->execute();
      batch.clear();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task*> queue_;
  bool quit_ = false;
  std::thread consumer_;
};

void reportPerTask(benchmark::State& state, long tasks, long allocations, long signals) {
  state.SetItemsProcessed(tasks);
  state.counters["allocs/task"] = static_cast<double>(allocations) / static_cast<double>(tasks);
  if (signals >= 0) {
    state.counters["signals/task"] = static_cast<double>(signals) / static_cast<double>(tasks);
  }
}

// Runs the timed loop of `handOver(task)`, which returns how many tasks it handed over; the last
// pass waits until the consumer has run them all, so the time is that of the whole hand-off and
// not only of the producer's side. Returns the number of tasks.
template <typename HandOver>
long handOverAll(benchmark::State& state, CountingTask& task, HandOver handOver) {
  long total = 0, passes = 0;
  for (auto _ : state) {
    total += handOver(task);
    if (++passes == state.max_iterations) task.waitFor(total);
  }
  return total;
}

// Hands tasks to a reactor with `handOver(reactor, task)`.
template <typename HandOver>
void measureReactor(benchmark::State& state, HandOver handOver) {
  CountingReactor reactor;
  reactor.start();
  CountingTask task;
  long before = gAllocations.load(), signalsBefore = reactor.signals.load();
  long total = handOverAll(state, task, [&](CountingTask& t) { return handOver(reactor, t); });
  reportPerTask(state, total, gAllocations.load() - before, reactor.signals.load() - signalsBefore);
}

// The same for the baseline queue, with `push(queue, task)`.
template <typename Push>
void measureBaseline(benchmark::State& state, Push push) {
  CountingTask task;
  long total;
  long before;
  {
    BaselineQueue queue;
    before = gAllocations.load();
    total = handOverAll(state, task, [&](CountingTask& t) { return push(queue, t); });
  }
  reportPerTask(state, total, gAllocations.load() - before, -1);
}

void BM_BaselineQueueTask(benchmark::State& state) {
  measureBaseline(state, [](BaselineQueue& queue, CountingTask& task) {
    queue.push(&task);
    return 1;
  });
}

void BM_ReactorQueueTask(benchmark::State& state) {
  measureReactor(state, [](Reactor& reactor, CountingTask& task) {
    reactor.queueTask(&task);
    return 1;
  });
}

void BM_BaselineQueueBatch(benchmark::State& state) {
  measureBaseline(state, [](BaselineQueue& queue, CountingTask& task) {
    Task* tasks[kBatch];
    for (Task*& t : tasks) t = &task;
    queue.pushBatch(tasks, kBatch);
    return kBatch;
  });
}

void BM_ReactorQueueTasksBatch(benchmark::State& state) {
  measureReactor(state, [](Reactor& reactor, CountingTask& task) {
    TList<Task*> batch;
    for (int i = 0; i < kBatch; ++i) batch.append(&task);
    reactor.queueTasks(batch);
    return kBatch;
  });
}

void BM_ReactorScheduleTask(benchmark::State& state) {
  measureReactor(state, [](Reactor& reactor, CountingTask& task) {
    reactor.scheduleTask(SystemTime::now(), &task);  // due at once
    return 1;
  });
}

}  // namespace

BENCHMARK(BM_BaselineQueueTask)->UseRealTime();
BENCHMARK(BM_ReactorQueueTask)->UseRealTime();
BENCHMARK(BM_BaselineQueueBatch)->UseRealTime();
BENCHMARK(BM_ReactorQueueTasksBatch)->UseRealTime();
BENCHMARK(BM_ReactorScheduleTask)->UseRealTime();

BENCHMARK_MAIN();
