// ServerStreamEndpoint, one accepted TCP connection on an IoMgr; and ShutdownEndpoint, which
// disconnects a connection that nobody took.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/IoSocket.h"
#include "runtime/HookTasks.h"
#include "runtime/IoEndpoint.h"
#include "runtime/SocketPool.h"
#include "runtime/TQueue.h"
#include "runtime/Task.h"

// Waits for data with a zero-byte receive (a waiting connection holds no buffer), reads what
// has arrived in chunks of kReadChunk, sends one or three buffers as one gathered send, and
// disconnects gracefully (shutdown) or at once (abort). Every event goes to a hook that returns
// a task, or null.
//
// Hooks run on the IoMgr worker that handled the completion, with that worker's thread
// context; the tasks they return for one completion run together, in order, on the same
// worker right after it. The tasks of the data hooks run before the next receive starts, so
// what one chunk's tasks hand on is never overtaken by the next chunk's. A receive that cannot even
// start reports from seedIo, on its caller's thread, with a null thread context when that is not a
// worker.
//
// Only one receive is outstanding at a time, so onData calls never overlap and keep the byte
// order; receive, send and shutdown hooks may run on different workers at the same time, so the
// subclass guards its own state. The endpoint stays valid until the subclass deletes it, which
// it may do only after handleRecvCompletion and after every send and shutdown it started has
// completed: inside the last of those hooks, or in the task that hook returns.
class ServerStreamEndpoint : public IoEndpoint {
 public:
  // The tasks of one completion, run as one.
  using AggregateTask = ::AggregateTask;

  static constexpr uint32_t kReadChunk = 8192;
  // A peer that sends without pause cannot keep a worker to itself: after this many chunks the
  // endpoint waits for its next receive like any other.
  static constexpr int kMaxChunksPerCompletion = 64;

  explicit ServerStreamEndpoint(std::unique_ptr<platform::IoSocket> socket);
  // Closes the socket if it is still open.
  ~ServerStreamEndpoint() override;

  platform::IoSocket* getIoHandle() override;
  // Starts the zero-byte receive.
  void seedIo() override;
  Task* handleIo(IoContext* context, uint32_t bytes, void* threadContext) override;
  Task* handleError(IoContext* context, uint32_t bytes, void* threadContext) override;

  // Sends are safe from any thread and go out whole, in the order they were started, each
  // behind the ones before. 0 when the send went out or is under way: one onSendComplete will
  // hand the buffers and the cookie back, and until then they must stay untouched. Else the
  // negated Windows Sockets error (-10055: no memory); then no hook is called and the caller
  // keeps its buffers. Parts of length 0 are left out.
  virtual int send(const void* header, uint32_t headerLength, const void* body, uint32_t bodyLength,
                   const void* trailer, uint32_t trailerLength, void* cookie);
  virtual int send(const void* data, uint32_t length, void* cookie);
  // As the one-buffer send, except that a send which goes out whole at once returns kSentAtOnce:
  // then no hook is called and the buffer and the cookie are the caller's again. A broadcast
  // to thousands of sessions so costs one system call for each that has room, and no completion.
  static constexpr int kSentAtOnce = 1;
  int sendOrQueue(const void* data, uint32_t length, void* cookie);
  // Graceful disconnect behind the sends already started. The first call returns 0 when it is
  // under way (onShutdownComplete follows), or the negated error when it could not start (the
  // socket is then closed at once); every later call returns 1 and does nothing.
  virtual int shutdown();
  // Closes at once: every outstanding operation ends through onError with -995.
  virtual void abort();

  // An error (negative Windows Sockets number) of a receive, send or shutdown; -995 when the
  // operation was cut short by abort or by the IoMgr stopping. Called once per failed
  // operation, before that operation's own completion hook.
  virtual Task* onError(int error, void* threadContext);
  // Data in arrival order, one chunk of at most kReadChunk bytes per call; the buffer is valid
  // only during the call. Never two calls at once. One that throws breaks the stream: the socket
  // is closed and the receive ends.
  virtual Task* onData(const char* buffer, uint32_t length, void* threadContext);
  // The peer closed, or the connection is gone: at most once, after the last onData and before
  // handleRecvCompletion.
  virtual Task* handleDisconnect(void* threadContext);
  // Once per started send, when the endpoint is done with its buffers: after they went out, or
  // after onError when the send failed. The pointers, lengths and cookie are those given to
  // send; the three-buffer form answers the three-buffer send.
  virtual Task* onSendComplete(const void* header, uint32_t headerLength, const void* body,
                               uint32_t bodyLength, const void* trailer, uint32_t trailerLength,
                               void* cookie, void* threadContext);
  virtual Task* onSendComplete(const void* data, uint32_t length, void* cookie,
                               void* threadContext);
  // Once after a shutdown that returned 0: when the disconnect was made, or after onError when
  // it failed.
  virtual Task* onShutdownComplete(void* threadContext);
  // Once, when the last receive has ended; no receive hook is called after it.
  virtual Task* handleRecvCompletion(void* threadContext);

 private:
  struct StreamContext;

  int startSend(const void* header, uint32_t headerLength, const void* body, uint32_t bodyLength,
                const void* trailer, uint32_t trailerLength, void* cookie, bool threeBuffers,
                bool skipOnSuccess);
  // Starts a receive that is counted already; one that cannot start is ended at once.
  void startReceive(void* threadContext, HookTasks& results);
  // True when everything there was has been read and the next receive should start.
  // The body of handleIo and handleError: a failure reports onError first and reads nothing.
  Task* completeOperation(IoContext* stream, void* threadContext, bool failed);
  bool readAvailable(void* threadContext, HookTasks& results);
  void reportDisconnect(void* threadContext, HookTasks& results);
  void endReceive(void* threadContext, HookTasks& results);
  void completeSend(const StreamContext& context, void* threadContext, HookTasks& results);

  std::unique_ptr<platform::IoSocket> socket_;
  // The one receive that may be outstanding: every waiting connection holds one, so it is part
  // of the endpoint rather than an allocation of its own. Its two references are not used.
  IoContext receive_{IoContext::kReceive};
  std::atomic<int32_t> outstandingReceives_{0};
  std::atomic<int32_t> shutdownRequests_{0};   // only the first shutdown acts
  std::atomic<int32_t> disconnectReports_{0};  // only the first disconnect is reported
};

// Disconnects a refused connection and closes it, then deletes itself: made by the listening
// endpoint and added to the IoMgr, which calls seedIo; nothing else refers to it.
class ShutdownEndpoint : public IoEndpoint {
 public:
  ShutdownEndpoint(std::unique_ptr<platform::IoSocket> socket, SocketPool* pool);

  platform::IoSocket* getIoHandle() override;
  // Starts the disconnect; when it cannot start, the endpoint finishes at once.
  void seedIo() override;
  // The disconnect ended, either way: the socket is closed and the endpoint deleted.
  Task* handleIo(IoContext* context, uint32_t bytes, void* threadContext) override;
  Task* handleError(IoContext* context, uint32_t bytes, void* threadContext) override;

 private:
  void finish();

  std::unique_ptr<platform::IoSocket> socket_;
  SocketPool* pool_;
  std::unique_ptr<IoContext> disconnect_;
};
