// IoEndpoint and IoContext: a socket registered with an IoMgr, and one of its operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/CompletionPort.h"
#include "platform/IoSocket.h"
#include "runtime/Task.h"

// The record of one overlapped operation, made on the heap by the endpoint that starts it. (A
// record the endpoint always has exactly one of may be its member instead; the references are
// then unused.) Every heap record follows the same reference protocol:
// 1. a new or reset context holds 2 references, one for the starter and one for the completion;
// 2. when the operation fails at once no completion comes, and the starter drops the
//    completion's reference itself;
// 3. the starter then drops its own;
// 4. the completion handler drops the completion's reference when it is done with the context;
// 5. whoever brings the count to 0 frees the context (or, for an accept, reuses it). The
//    completion may so be handled on another thread before the starter has let go.
struct IoContext : platform::Overlapped {
  // Operation types of the stream and datagram endpoints.
  static constexpr int32_t kSend = 0;
  static constexpr int32_t kReceive = 1;
  static constexpr int32_t kShutdown = 2;

  IoContext() = default;
  explicit IoContext(int32_t type) : operationType(type) {}
  virtual ~IoContext() = default;
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  // Clears the Overlapped for the next operation and gives the context its two references.
  void reset(int32_t type) {
    static_cast<platform::Overlapped&>(*this) = platform::Overlapped{};
    operationType = type;
    references.store(2, std::memory_order_relaxed);
  }
  // True when this dropped the last reference; the caller then frees or reuses the context.
  bool dropReference() { return references.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  void releaseReference() {
    if (dropReference()) delete this;
  }

  int32_t operationType = 0;
  std::atomic<int32_t> references{2};
};

// A socket taking part in an IoMgr. The IoMgr calls the handlers on its worker threads, any
// number at once, also for one endpoint (a receive and a send complete independently). An
// endpoint must stay alive until every operation it started has completed.
//
// The base bodies must never run: a subclass overrides all four. Called anyway, they report the
// call to standard output and the crash file and return null.
class IoEndpoint {
 public:
  virtual ~IoEndpoint() = default;

  // The socket to associate with the port; called once, by IoMgr::addEndpoint.
  virtual platform::IoSocket* getIoHandle();
  // Starts the first operations; called once, by IoMgr::addEndpoint, right after association,
  // on the caller's thread.
  virtual void seedIo();
  // An operation of this endpoint succeeded (handleIo) or failed (handleError; the error is
  // context->error): called once per completion on a worker, which runs the returned task right
  // after, on the same thread, before it takes its next completion. May return null.
  virtual Task* handleIo(IoContext* context, uint32_t bytes, void* threadContext);
  virtual Task* handleError(IoContext* context, uint32_t bytes, void* threadContext);
};
