// DatagramEndpoint: one UDP socket on an IoMgr, with receives kept outstanding and sends that
// report their completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/IoSocket.h"
#include "runtime/HookTasks.h"
#include "runtime/IoEndpoint.h"
#include "runtime/Task.h"

// Keeps receivesPosted receives of datagramSize bytes outstanding, so bursts are taken by the
// system without waiting for a worker; a completed receive also takes a bounded number of the
// datagrams already waiting before it is renewed. Every received datagram goes to handleData
// with its sender. After close, every outstanding operation ends without being renewed, and once
// the last has ended onClosed comes, exactly once.
//
// Hooks run on the IoMgr worker that handled the completion, with its thread context, and
// return a task (or null); the tasks of one completion run together, in order, on that worker.
// A receive that cannot start reports from its starter's thread (seedIo's caller, with a null
// thread context). handleData calls for different datagrams run in parallel and in any order:
// the subclass guards its own state. Errors after close are not reported.
class DatagramEndpoint : public IoEndpoint {
 public:
  DatagramEndpoint(int32_t receivesPosted, int32_t datagramSize, int32_t receiveBufferBytes,
                   int32_t sendBufferBytes);
  // Closes the socket if it is still open. Only after onClosed (or when it was never added to
  // an IoMgr): outstanding operations refer to the endpoint.
  ~DatagramEndpoint() override;

  // A non-blocking UDP socket with the socket buffer sizes asked for (a size the system refuses
  // is left as it is). True when the socket exists.
  virtual bool createSocket();
  // createSocket, then binds. host: a dotted address, or "*" for any address; any other text
  // fails without a lookup. True when both succeeded; only then may the endpoint be added to
  // an IoMgr.
  virtual bool bind(const std::string& host, uint16_t port);
  // address in network order, port in host order.
  virtual bool bind(uint32_t address, uint16_t port);
  // The port bound to (useful with port 0); 0 before bind.
  uint16_t getLocalPort() const;

  platform::IoSocket* getIoHandle() override;
  // Starts receivesPosted receives; called once, by IoMgr::addEndpoint.
  void seedIo() override;
  Task* handleIo(IoContext* context, uint32_t bytes, void* threadContext) override;
  Task* handleError(IoContext* context, uint32_t bytes, void* threadContext) override;

  // Sends one datagram; safe from any thread. 0 when it went out or is under way: one
  // onSendComplete will hand the buffer and the cookie back, and until then the buffer must stay
  // untouched. Else the negated Windows Sockets error (-10055: no memory; -10038 once closed):
  // no hook is called and the caller keeps its buffer. address in network order, port in host
  // order.
  virtual int sendTo(uint32_t address, uint16_t port, const void* buffer, uint32_t length,
                     void* cookie);
  // Sends the datagram only when it can go out at once: kSentAtOnce, -10035 when it would have
  // to wait (nothing was sent), else the negated error. No hook is called, and the buffer is
  // the caller's again on return, so it may live on the stack.
  static constexpr int kSentAtOnce = 1;
  int sendAtOnce(uint32_t address, uint16_t port, const void* buffer, uint32_t length);
  // Closes the socket: every outstanding operation ends, and onClosed follows the last (at once,
  // on this thread with a null thread context, when none was outstanding). 0; -10038 when the
  // endpoint was closed already or has no socket. Safe from any thread.
  virtual int close();

  // A negative Windows Sockets number: -10040 for a datagram longer than datagramSize (its
  // receive is renewed), -10055 when memory ran out.
  virtual Task* onError(int error, void* threadContext);
  // One datagram of at least one byte (empty ones are dropped); the buffer is valid only during
  // the call. address in network order, port in host order.
  virtual Task* handleData(const char* buffer, uint32_t length, uint32_t address, uint16_t port,
                           void* threadContext);
  // Once per started send, when the endpoint is done with its buffer: after it went out, or
  // after onError when it failed (also after close, then without onError).
  virtual Task* onSendComplete(const void* buffer, uint32_t length, void* cookie,
                               void* threadContext);
  // Once, after close, when the last outstanding operation has ended. The endpoint may be
  // deleted from here on (in the hook or in the task it returns).
  virtual Task* onClosed(void* threadContext);

 private:
  struct DatagramContext;

  // A completed receive goes on to take up to this many datagrams that already wait, in its own
  // buffer, before it is renewed: under load one completion carries many datagrams.
  static constexpr int32_t kMaxWaitingTaken = 32;

  // handleData for a received datagram of at least one byte.
  void deliver(DatagramContext* datagram, uint32_t bytes, void* threadContext, HookTasks& tasks);
  // The datagrams that wait on the socket, up to kMaxWaitingTaken, while the endpoint is open.
  void takeWaiting(DatagramContext* datagram, void* threadContext, HookTasks& tasks);
  // Starts one receive. A datagram too long for its buffer that was already waiting ends the
  // receive at once: it is reported and the receive started again.
  void startReceive(void* threadContext, HookTasks& tasks);
  // The body of handleIo and handleError: a failure is reported first.
  Task* completeOperation(DatagramContext* datagram, uint32_t bytes, void* threadContext,
                          bool failed);
  // onError, unless the endpoint is closed: errors after close are not reported.
  void reportError(int error, void* threadContext, HookTasks& tasks);
  // Counts an operation in; false once the endpoint is finished (then nothing may start).
  bool enter();
  // Counts an operation (or the open endpoint) out; the last one out produces onClosed.
  void leave(void* threadContext, HookTasks& tasks);
  // leave from a caller's thread, outside a completion: onClosed comes at once, if at all.
  void leaveNow();

  std::unique_ptr<platform::IoSocket> socket_;
  // The open endpoint (until close) and every operation under way: it reaches 0 once only, after
  // close and the last operation's end.
  std::atomic<int32_t> outstanding_{1};
  const int32_t receivesPosted_;
  const int32_t datagramSize_;
  const int32_t receiveBufferBytes_;
  const int32_t sendBufferBytes_;
  std::atomic<int32_t> closed_{0};
};
