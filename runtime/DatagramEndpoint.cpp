// DatagramEndpoint: keeping receives outstanding, sending, closing, and the count behind onClosed.
#include "runtime/DatagramEndpoint.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <new>

#include "platform/SocketErrors.h"

namespace {

int notSocket() { return -platform::wsaErrorFromErrno(ENOTSOCK); }

// address in network order, port in host order.
sockaddr_in socketAddress(uint32_t address, uint16_t port) {
  sockaddr_in made{};
  made.sin_family = AF_INET;
  made.sin_port = htons(port);
  made.sin_addr.s_addr = address;
  return made;
}

}  // namespace

struct DatagramEndpoint::DatagramContext : IoContext {
  explicit DatagramContext(int32_t type) : IoContext(type) {}

  void* cookie = nullptr;
  const void* sent = nullptr;  // a send's buffer, which stays its owner's
  uint32_t sentLength = 0;
  std::unique_ptr<char[]> received;  // a receive's buffer, freed with the context
  sockaddr_in peer{};                // the sender of a received datagram, or a send's destination
};

DatagramEndpoint::DatagramEndpoint(int32_t receivesPosted, int32_t datagramSize,
                                   int32_t receiveBufferBytes, int32_t sendBufferBytes)
    : receivesPosted_(receivesPosted),
      datagramSize_(datagramSize),
      receiveBufferBytes_(receiveBufferBytes),
      sendBufferBytes_(sendBufferBytes) {}

DatagramEndpoint::~DatagramEndpoint() = default;

bool DatagramEndpoint::createSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  // Sizes the system refuses (or caps) are left as they are. An ICMP port-unreachable answer to
  // a send does not fail later receives of an unconnected Linux socket, so nothing need be
  // switched off for that.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes_, sizeof receiveBufferBytes_);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes_, sizeof sendBufferBytes_);
  socket_ = std::make_unique<platform::IoSocket>(fd);
  return true;
}

bool DatagramEndpoint::bind(const std::string& host, uint16_t port) {
  in_addr address{};
  if (!host.empty() && host[0] == '*') {
    address.s_addr = htonl(INADDR_ANY);
  } else if (host.empty() || !std::isdigit(static_cast<unsigned char>(host[0])) ||
             ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return false;  // names are not looked up
  }
  return bind(address.s_addr, port);
}

bool DatagramEndpoint::bind(uint32_t address, uint16_t port) {
  if (!createSocket()) return false;
  const sockaddr_in local = socketAddress(address, port);
  return ::bind(socket_->fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

uint16_t DatagramEndpoint::getLocalPort() const {
  if (socket_ == nullptr) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_->fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

platform::IoSocket* DatagramEndpoint::getIoHandle() { return socket_.get(); }

void DatagramEndpoint::seedIo() {
  HookTasks tasks;
  for (int32_t i = 0; i < receivesPosted_; ++i) startReceive(nullptr, tasks);
  tasks.runNow();
}

Task* DatagramEndpoint::handleIo(IoContext* context, uint32_t bytes, void* threadContext) {
  return completeOperation(static_cast<DatagramContext*>(context), bytes, threadContext, false);
}

Task* DatagramEndpoint::handleError(IoContext* context, uint32_t bytes, void* threadContext) {
  return completeOperation(static_cast<DatagramContext*>(context), bytes, threadContext, true);
}

Task* DatagramEndpoint::completeOperation(DatagramContext* datagram, uint32_t bytes,
                                          void* threadContext, bool failed) {
  HookTasks tasks;
  if (failed) reportError(-datagram->error, threadContext, tasks);
  if (datagram->operationType == IoContext::kReceive) {
    if (!failed) deliver(datagram, bytes, threadContext, tasks);
    takeWaiting(datagram, threadContext, tasks);
    // Started while this receive still counts, so the count cannot reach 0 in between.
    if (closed_.load() == 0) startReceive(threadContext, tasks);
  } else {
    // A failed send hands its buffer back as a sent one does: its owner frees what it holds.
    tasks.call([&] {
      return onSendComplete(datagram->sent, datagram->sentLength, datagram->cookie, threadContext);
    });
  }
  datagram->releaseReference();
  leave(threadContext, tasks);
  return tasks.finish();
}

void DatagramEndpoint::deliver(DatagramContext* datagram, uint32_t bytes, void* threadContext,
                               HookTasks& tasks) {
  if (bytes == 0) return;
  tasks.call([&] {
    return handleData(datagram->received.get(), bytes, datagram->peer.sin_addr.s_addr,
                      ntohs(datagram->peer.sin_port), threadContext);
  });
}

void DatagramEndpoint::takeWaiting(DatagramContext* datagram, void* threadContext,
                                   HookTasks& tasks) {
  for (int32_t i = 0; i < kMaxWaitingTaken && closed_.load() == 0; ++i) {
    const int result = socket_->readFrom(datagram->received.get(),
                                         static_cast<uint32_t>(datagramSize_), &datagram->peer);
    if (result == -platform::kMessageTooLong) {
      reportError(result, threadContext, tasks);
      continue;
    }
    // Nothing waits (or the socket failed: a waiting receive reports that).
    if (result < 0) return;
    deliver(datagram, static_cast<uint32_t>(result), threadContext, tasks);
  }
}

void DatagramEndpoint::startReceive(void* threadContext, HookTasks& tasks) {
  for (;;) {
    if (!enter()) return;
    DatagramContext* context = new (std::nothrow) DatagramContext(IoContext::kReceive);
    if (context != nullptr) {
      context->received.reset(new (std::nothrow) char[static_cast<size_t>(datagramSize_)]);
    }
    if (context == nullptr || context->received == nullptr) {
      delete context;
      reportError(-platform::kNoBuffers, threadContext, tasks);
      leave(threadContext, tasks);
      return;
    }
    int result = socket_->receiveFrom(context->received.get(), static_cast<uint32_t>(datagramSize_),
                                      &context->peer, context);
    if (result == 0) {
      context->releaseReference();
      return;
    }
    delete context;  // no completion will come: the context is ours alone
    reportError(result, threadContext, tasks);
    leave(threadContext, tasks);
    // The too-long datagram has been taken off the socket; the receive goes on with the next.
    if (result != -platform::kMessageTooLong) return;
  }
}

int DatagramEndpoint::sendTo(uint32_t address, uint16_t port, const void* buffer, uint32_t length,
                             void* cookie) {
  if (socket_ == nullptr || !enter()) return notSocket();
  DatagramContext* context = new (std::nothrow) DatagramContext(IoContext::kSend);
  int result = -platform::kNoBuffers;
  if (context != nullptr) {
    context->cookie = cookie;
    context->sent = buffer;
    context->sentLength = length;
    context->peer = socketAddress(address, port);
    result = socket_->sendTo(buffer, length, context->peer, context);
  }
  if (result == 0) {
    context->releaseReference();
    return 0;
  }
  delete context;  // no completion will come
  leaveNow();      // close may have come meanwhile: this may be the last operation
  return result;
}

int DatagramEndpoint::sendAtOnce(uint32_t address, uint16_t port, const void* buffer,
                                 uint32_t length) {
  if (socket_ == nullptr || !enter()) return notSocket();
  const int result = socket_->sendToAtOnce(buffer, length, socketAddress(address, port));
  leaveNow();  // close may have come meanwhile: this may be the last operation
  return result == platform::IoSocket::kCompletedAtOnce ? kSentAtOnce : result;
}

int DatagramEndpoint::close() {
  if (socket_ == nullptr || closed_.exchange(1) != 0) return notSocket();
  // Every waiting operation completes with 995 now, and later ones fail at once.
  socket_->close();
  leaveNow();  // the open endpoint's own count
  return 0;
}

bool DatagramEndpoint::enter() {
  int32_t count = outstanding_.load();
  do {
    if (count == 0) return false;
  } while (!outstanding_.compare_exchange_weak(count, count + 1));
  return true;
}

void DatagramEndpoint::leave(void* threadContext, HookTasks& tasks) {
  if (outstanding_.fetch_sub(1) == 1) tasks.call([&] { return onClosed(threadContext); });
}

void DatagramEndpoint::leaveNow() {
  HookTasks tasks;
  leave(nullptr, tasks);
  tasks.runNow();
}

void DatagramEndpoint::reportError(int error, void* threadContext, HookTasks& tasks) {
  if (closed_.load() == 0) tasks.call([&] { return onError(error, threadContext); });
}

Task* DatagramEndpoint::onError(int, void*) { return nullptr; }

Task* DatagramEndpoint::handleData(const char*, uint32_t, uint32_t, uint16_t, void*) {
  return nullptr;
}

Task* DatagramEndpoint::onSendComplete(const void*, uint32_t, void*, void*) { return nullptr; }

Task* DatagramEndpoint::onClosed(void*) { return nullptr; }
