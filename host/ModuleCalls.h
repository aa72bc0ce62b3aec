// ModuleCalls: the bounded pool of threads on which vessikd calls the server module.
#pragma once

#include <semaphore.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A module call may hold its thread for a long time (a login waits up to 60 s for its event),
// so the calls run here rather than on the HTTP server's I/O threads: at most `limit` at once,
// the others waiting their turn in arrival order. Threads are made as calls need them, up to the
// limit, and kept until stop. A call goes straight to an idle thread, which wakes alone, and a
// thread that finishes takes the next waiting call without sleeping. Safe from any thread.
class ModuleCalls {
 public:
  // One call: exactly one of run or refuse is called, once.
  class Call {
   public:
    virtual ~Call() = default;
    virtual void run() = 0;
    // The pool stopped before the call could run.
    virtual void refuse() = 0;
  };

  explicit ModuleCalls(unsigned limit);
  ~ModuleCalls();  // stop()
  ModuleCalls(const ModuleCalls&) = delete;
  ModuleCalls& operator=(const ModuleCalls&) = delete;

  // The call runs once a thread is free; after stop it is refused at once, on this thread. The
  // call must stay valid until it has run or been refused.
  void submit(Call* call);
  // Refuses the calls that wait, waits for those that run, and ends the threads. Idempotent.
  void stop();

 private:
  // A POSIX semaphore rather than std::binary_semaphore, which spins and yields before it
  // sleeps: on a busy machine the spinning threads take the processors from those with work.
  struct Worker {
    Worker() { sem_init(&woken, 0, 0); }
    ~Worker() { sem_destroy(&woken); }
    void wake() { sem_post(&woken); }
    void sleep() {
      while (sem_wait(&woken) != 0) {
      }  // only a signal interrupts it
    }

    sem_t woken;
    Call* call = nullptr;  // handed over before woken is posted; null: end
    std::thread thread;
  };

  void work(Worker& worker);
  // The call a thread that is done takes next, or null after it was put among the idle ones
  // (or, once stopping, told to end).
  Call* nextCall(Worker& worker);

  const unsigned limit_;
  std::mutex mutex_;
  std::deque<Call*> waiting_;                     // guarded by mutex_
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
  std::vector<Worker*> idle_;                     // guarded by mutex_; the last one wakes first
  bool stopping_ = false;                         // guarded by mutex_
};
