// ListeningEndpoint: binding, keeping accepts outstanding, handing connections over.
#include "runtime/ListeningEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <new>

#include "platform/SocketErrors.h"
#include "runtime/ServerStreamEndpoint.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceLevel = 2;

bool resolve(const std::string& host, uint16_t port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (host == "*") {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0]))) {
    return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

// The accept in progress refers to both members, so they live in the context, which its references
// keep alive until the completion is handled.
struct ListeningEndpoint::AcceptContext : IoContext {
  std::unique_ptr<platform::IoSocket> acceptSocket;
  char addresses[platform::kAcceptAddressArea] = {};
};

ListeningEndpoint::ListeningEndpoint(EndpointFactory* factory, IoMgr* ioMgr, SocketPool* pool,
                                     int32_t acceptCount)
    : pool_(pool), factory_(factory), ioMgr_(ioMgr), acceptCount_(acceptCount) {}

ListeningEndpoint::~ListeningEndpoint() {
  if (socket_ != nullptr) {
    traceLog("ListeningEndpoint::~ListeningEndpoint() - Socket " + std::to_string(socket_->fd()),
             1);
    // Every outstanding accept completes with 995 now and is ended by handleError.
    socket_->close();
  } else {
    traceLog("ListeningEndpoint::~ListeningEndpoint() - BYE!", 1);
  }
  // Handlers use this object until their endAccept, so destruction waits for the count to reach 0,
  // for at most kDrainLimitMs.
  std::unique_lock<std::mutex> guard(drainMutex_);
  drained_.wait_for(guard, std::chrono::milliseconds(kDrainLimitMs),
                    [this] { return outstandingAccepts_ == 0; });
}

bool ListeningEndpoint::bindAndListen(const std::string& host, uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  // Owned from here on, so the early returns below leave the descriptor to socket_.
  socket_ = std::make_unique<platform::IoSocket>(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address;
  if (!resolve(host, port, address)) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  return ::listen(fd, backlog) == 0;
}

// After a bind to port 0 this gives the port the system chose, in host order; 0 means there is no
// socket or the query failed.
uint16_t ListeningEndpoint::getLocalPort() const {
  if (socket_ == nullptr) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

platform::IoSocket* ListeningEndpoint::getIoHandle() { return socket_.get(); }

void ListeningEndpoint::seedIo() {
  for (int32_t i = 0; i < acceptCount_; ++i) issueAcceptEx(nullptr);
}

void ListeningEndpoint::issueAcceptEx(AcceptContext* context) {
  {
    std::lock_guard<std::mutex> guard(drainMutex_);
    ++outstandingAccepts_;
  }
  if (context == nullptr) context = new (std::nothrow) AcceptContext;
  if (context == nullptr) {
    endAccept(nullptr);  // the slot stays without an accept
    return;
  }
  context->reset(0);
  pool_->closeSocket(std::move(context->acceptSocket));
  context->acceptSocket = pool_->createSocket();
  int result = -platform::kNoBuffers;
  if (context->acceptSocket != nullptr) {
    result = socket_->accept(*context->acceptSocket, context->addresses, context);
  }
  if (result != 0) {
    // No completion will come; the slot is not renewed.
    if (result == -platform::kOperationAborted) {
      traceEndedByClose("ListeningEndpoint::issueAcceptEx()");  // a renewal met the close
    } else {
      std::string text =
          "ListeningEndpoint::issueAcceptEx() - Accept failed, error " + std::to_string(-result);
      if (context->acceptSocket != nullptr) {
        text += " for socket " + std::to_string(context->acceptSocket->fd());
      }
      traceLog(text, kTraceLevel);
    }
    pool_->closeSocket(std::move(context->acceptSocket));
    context->dropReference();
    endAccept(nullptr);
  }
  context->releaseReference();
}

Task* ListeningEndpoint::handleIo(IoContext* context, uint32_t, void*) {
  AcceptContext* accept = static_cast<AcceptContext*>(context);
  try {
    handOver(*accept);
  } catch (...) {
    // The slot is kept, and the socket closed with the context, whatever the factory threw.
    renew(accept);
    endAccept("ListeningEndpoint::handleIo() - Shutting down");
    throw;
  }
  // Renewing before endAccept keeps the count above 0 while the listener goes on: with one slot it
  // runs 1, 2, 1. The other order would touch 0 and let a waiting destructor finish too early.
  renew(accept);
  endAccept("ListeningEndpoint::handleIo() - Shutting down");
  return nullptr;
}

Task* ListeningEndpoint::handleError(IoContext* context, uint32_t, void*) {
  AcceptContext* accept = static_cast<AcceptContext*>(context);
  int error = accept->error;
  if (error == platform::kOperationAborted) {
    traceEndedByClose("ListeningEndpoint::handleError()");
  } else {
    traceLog("ListeningEndpoint::handleError() - Error " + std::to_string(error) + " for socket " +
                 std::to_string(socket_->fd()),
             kTraceLevel);
  }
  pool_->closeSocket(std::move(accept->acceptSocket));
  // Only a client that gave up before the accept finished leaves the listener as it was.
  if (error == platform::kConnectionReset) {
    renew(accept);
  } else if (accept->dropReference()) {
    delete accept;
  }
  endAccept("ListeningEndpoint::handleError() - Shutting down");
  return nullptr;
}

void ListeningEndpoint::handOver(AcceptContext& context) {
  sockaddr_in remote;
  platform::getAcceptAddresses(context.addresses, nullptr, &remote);
  // The returned endpoint is only tested for null, so registering and keeping it is up to the
  // factory. The address is passed in network order, the port in host order.
  IoEndpoint* endpoint = factory_->createEndpoint(context.acceptSocket, remote.sin_addr.s_addr,
                                                  ntohs(remote.sin_port));
  // Null with the socket still in the context means the factory did not take the connection; a
  // shutdown endpoint then takes ownership of the socket.
  if (endpoint == nullptr && context.acceptSocket != nullptr) {
    traceLog("ListeningEndpoint::handleIo() - Adding shutdown endpoint", kTraceLevel);
    ioMgr_->addEndpoint(new ShutdownEndpoint(std::move(context.acceptSocket), pool_));
  }
}

void ListeningEndpoint::renew(AcceptContext* context) {
  // Reused when this was its last reference; else the starter still holds it and frees it.
  issueAcceptEx(context->dropReference() ? context : nullptr);
}

void ListeningEndpoint::traceEndedByClose(const char* where) {
  if (closeTraced_.exchange(true)) return;
  traceLog(std::string(where) + " - Outstanding accepts ended by the close of socket " +
               std::to_string(socket_->fd()),
           kTraceLevel);
}

// Must be the last use of the listener for an accept, since at 0 the destructor may go on.
// Notifying under the mutex keeps drained_ alive until notify_all returns.
void ListeningEndpoint::endAccept(const char* traceAtZero) {
  std::lock_guard<std::mutex> guard(drainMutex_);
  if (--outstandingAccepts_ > 0) return;
  if (traceAtZero != nullptr) traceLog(traceAtZero, kTraceLevel);
  drained_.notify_all();
}
