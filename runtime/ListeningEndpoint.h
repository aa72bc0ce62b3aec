// ListeningEndpoint, which keeps accepts outstanding on a TCP listener, and EndpointFactory,
// which turns each accepted connection into an endpoint.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/IoSocket.h"
#include "runtime/IoEndpoint.h"
#include "runtime/IoMgr.h"
#include "runtime/SocketPool.h"

class EndpointFactory {
 public:
  virtual ~EndpointFactory() = default;
  // Called once per accepted connection, on a worker; several at once for one listener, so it
  // must be thread-safe. address is the peer's IPv4 address in network byte order, port in
  // host order. To take the connection, move `socket` into a new endpoint, register it with
  // IoMgr::addEndpoint and return it; to refuse it, return null and leave `socket` where it
  // is: the listener then disconnects and closes it.
  virtual IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t address,
                                     uint16_t port) = 0;
};

// Keeps acceptCount accepts outstanding, renewing each as it completes, so that bursts of
// connections are accepted without waiting for a thread. Destroying it closes the listener,
// which ends every outstanding accept; the destructor waits for them (at most 10 s) and must
// therefore not run on the IoMgr's only free worker.
class ListeningEndpoint : public IoEndpoint {
 public:
  static constexpr uint32_t kDrainLimitMs = 10000;

  // Nothing is owned.
  ListeningEndpoint(EndpointFactory* factory, IoMgr* ioMgr, SocketPool* pool, int32_t acceptCount);
  ~ListeningEndpoint() override;

  // host "*" is any address, a host starting with a digit a dotted address, anything else a
  // name whose first IPv4 address is taken; a name that does not resolve fails. True only when
  // the listener is bound and listening; only then may the endpoint be added to the IoMgr.
  bool bindAndListen(const std::string& host, uint16_t port, int backlog);
  // The port bound to (useful with port 0); 0 before bindAndListen.
  uint16_t getLocalPort() const;

  platform::IoSocket* getIoHandle() override;
  // Starts acceptCount accepts; called once, by IoMgr::addEndpoint.
  void seedIo() override;
  // Once per accepted connection, on a worker, several at once: the connection goes to the
  // factory, and the accept is renewed. Returns null.
  Task* handleIo(IoContext* context, uint32_t bytes, void* threadContext) override;
  // Once per failed accept, on a worker: it is renewed only after a reset by the client
  // (10054); once the listener is closed, every accept ends here. Returns null.
  Task* handleError(IoContext* context, uint32_t bytes, void* threadContext) override;

 private:
  struct AcceptContext;

  // Starts an accept with `context` (reused) or a new one.
  void issueAcceptEx(AcceptContext* context);
  void handOver(AcceptContext& context);
  void renew(AcceptContext* context);
  // Closing the listener ends every outstanding accept with 995, as expected: one trace line
  // for the listener, however many accepts it had.
  void traceEndedByClose(const char* where);
  // The last touch of the endpoint by an accept: once the count is 0 the destructor may return.
  void endAccept(const char* traceAtZero);

  std::unique_ptr<platform::IoSocket> socket_;
  SocketPool* pool_;
  EndpointFactory* factory_;
  IoMgr* ioMgr_;
  const int32_t acceptCount_;
  std::mutex drainMutex_;
  std::condition_variable drained_;
  int32_t outstandingAccepts_ = 0;  // guarded by drainMutex_
  std::atomic<bool> closeTraced_{false};
};
