// ServerStreamEndpoint: receiving, sending and disconnecting one connection; ShutdownEndpoint.
#include "runtime/ServerStreamEndpoint.h"

#include <new>
#include <string>
#include <utility>

#include "platform/SocketErrors.h"
#include "runtime/HookTasks.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceLevel = 2;

}  // namespace

// A send's record; a receive or a shutdown needs no more than an IoContext.
struct ServerStreamEndpoint::StreamContext : IoContext {
  explicit StreamContext(int32_t type) : IoContext(type) {}

  void* cookie = nullptr;
  const void* body = nullptr;
  uint32_t bodyLength = 0;
  const void* header = nullptr;
  uint32_t headerLength = 0;
  const void* trailer = nullptr;
  uint32_t trailerLength = 0;
  bool threeBuffers = false;  // made by the three-buffer send
};

ServerStreamEndpoint::ServerStreamEndpoint(std::unique_ptr<platform::IoSocket> socket)
    : socket_(std::move(socket)) {}

ServerStreamEndpoint::~ServerStreamEndpoint() = default;

platform::IoSocket* ServerStreamEndpoint::getIoHandle() { return socket_.get(); }

void ServerStreamEndpoint::seedIo() {
  HookTasks results;
  // Counted before it starts, so a receive that cannot start ends like any other.
  outstandingReceives_.fetch_add(1);
  startReceive(nullptr, results);
  if (Task* task = results.finish()) task->execute();
}

void ServerStreamEndpoint::startReceive(void* threadContext, HookTasks& results) {
  receive_.reset(IoContext::kReceive);
  int result = socket_->receive(nullptr, 0, &receive_);
  // Once the receive is under way another worker may complete it and the endpoint may be gone:
  // nothing is touched from here.
  if (result == 0) return;
  if (result == -platform::kConnectionReset) {
    traceLog("ServerStreamEndpoint::seedIo() - Error during recv call " +
                 std::to_string(platform::kConnectionReset) + " for socket " +
                 std::to_string(socket_->fd()),
             kTraceLevel);
  }
  results.call([&] { return onError(result, threadContext); });
  endReceive(threadContext, results);
}

Task* ServerStreamEndpoint::handleIo(IoContext* context, uint32_t, void* threadContext) {
  return completeOperation(context, threadContext, false);
}

Task* ServerStreamEndpoint::handleError(IoContext* context, uint32_t, void* threadContext) {
  return completeOperation(context, threadContext, true);
}

Task* ServerStreamEndpoint::completeOperation(IoContext* stream, void* threadContext, bool failed) {
  HookTasks results;
  if (failed) results.call([&] { return onError(-stream->error, threadContext); });
  switch (stream->operationType) {
    case IoContext::kReceive:
      if (!failed && readAvailable(threadContext, results)) {
        // The data's tasks run before the next receive can complete on another worker, so the
        // tasks of a later chunk never overtake those of an earlier one.
        results.runCollected();
        // The next receive takes over this one's count before it starts: once it is under way
        // this worker is done with the endpoint, and only the worker that ends the last
        // receive can bring the count to 0.
        startReceive(threadContext, results);
      } else {
        endReceive(threadContext, results);
      }
      // The receive's record is the endpoint's own: nothing to release.
      return results.finish();
    case IoContext::kSend:
      // A failed send hands its cookie back as a sent one does: its owner frees what it holds.
      completeSend(*static_cast<StreamContext*>(stream), threadContext, results);
      break;
    case IoContext::kShutdown:
      results.call([&] { return onShutdownComplete(threadContext); });
      break;
  }
  stream->releaseReference();
  return results.finish();
}

bool ServerStreamEndpoint::readAvailable(void* threadContext, HookTasks& results) {
  // Lives for one completion only: a waiting connection holds no buffer.
  char buffer[kReadChunk];
  for (int chunk = 0; chunk < kMaxChunksPerCompletion; ++chunk) {
    int n = socket_->read(buffer, kReadChunk);
    if (n > 0) {
      results.call([&] { return onData(buffer, static_cast<uint32_t>(n), threadContext); });
      // A chunk the owner failed to take breaks the stream: nothing after it can be trusted.
      if (results.failed()) {
        socket_->close();
        return false;
      }
      continue;
    }
    if (n == 0 || n == -platform::kNotConnected) {
      reportDisconnect(threadContext, results);
      return false;
    }
    if (n == -platform::kWouldBlock) return true;
    socket_->close();
    results.call([&] { return onError(n, threadContext); });
    return false;
  }
  return true;  // more may be waiting: the next receive completes at once
}

void ServerStreamEndpoint::reportDisconnect(void* threadContext, HookTasks& results) {
  if (disconnectReports_.fetch_add(1) == 0) {
    results.call([&] { return handleDisconnect(threadContext); });
  }
}

void ServerStreamEndpoint::endReceive(void* threadContext, HookTasks& results) {
  // At 0 no receive is outstanding, so none will ever come again.
  if (outstandingReceives_.fetch_sub(1) == 1) {
    results.call([&] { return handleRecvCompletion(threadContext); });
  }
}

void ServerStreamEndpoint::completeSend(const StreamContext& context, void* threadContext,
                                        HookTasks& results) {
  if (context.threeBuffers) {
    results.call([&] {
      return onSendComplete(context.header, context.headerLength, context.body, context.bodyLength,
                            context.trailer, context.trailerLength, context.cookie, threadContext);
    });
  } else {
    results.call([&] {
      return onSendComplete(context.body, context.bodyLength, context.cookie, threadContext);
    });
  }
}

int ServerStreamEndpoint::send(const void* header, uint32_t headerLength, const void* body,
                               uint32_t bodyLength, const void* trailer, uint32_t trailerLength,
                               void* cookie) {
  return startSend(header, headerLength, body, bodyLength, trailer, trailerLength, cookie, true,
                   false);
}

int ServerStreamEndpoint::send(const void* data, uint32_t length, void* cookie) {
  return startSend(nullptr, 0, data, length, nullptr, 0, cookie, false, false);
}

int ServerStreamEndpoint::sendOrQueue(const void* data, uint32_t length, void* cookie) {
  return startSend(nullptr, 0, data, length, nullptr, 0, cookie, false, true);
}

int ServerStreamEndpoint::startSend(const void* header, uint32_t headerLength, const void* body,
                                    uint32_t bodyLength, const void* trailer,
                                    uint32_t trailerLength, void* cookie, bool threeBuffers,
                                    bool skipOnSuccess) {
  StreamContext* context = new (std::nothrow) StreamContext(IoContext::kSend);
  if (context == nullptr) return -platform::kNoBuffers;
  context->cookie = cookie;
  context->header = header;
  context->headerLength = headerLength;
  context->body = body;
  context->bodyLength = bodyLength;
  context->trailer = trailer;
  context->trailerLength = trailerLength;
  context->threeBuffers = threeBuffers;
  iovec buffers[3];
  int count = 0;
  for (const auto& [data, length] : {std::pair{header, headerLength}, std::pair{body, bodyLength},
                                     std::pair{trailer, trailerLength}}) {
    if (length > 0) buffers[count++] = iovec{const_cast<void*>(data), length};
  }
  int result = socket_->send(buffers, count, context, skipOnSuccess);
  if (result != 0) {
    delete context;  // no completion will come: the context is ours alone
    return result == platform::IoSocket::kCompletedAtOnce ? kSentAtOnce : result;
  }
  context->releaseReference();
  return 0;
}

int ServerStreamEndpoint::shutdown() {
  if (shutdownRequests_.fetch_add(1) != 0) return 1;
  IoContext* context = new (std::nothrow) IoContext(IoContext::kShutdown);
  int result = context != nullptr ? socket_->disconnect(context) : -platform::kNoBuffers;
  if (result == 0) {
    context->releaseReference();
    return 0;
  }
  delete context;  // no completion will come
  // The connection still ends, and the outstanding receive with it.
  socket_->close();
  return result;
}

void ServerStreamEndpoint::abort() { socket_->close(); }

Task* ServerStreamEndpoint::onError(int, void*) { return nullptr; }

Task* ServerStreamEndpoint::onData(const char*, uint32_t, void*) { return nullptr; }

Task* ServerStreamEndpoint::handleDisconnect(void*) { return nullptr; }

Task* ServerStreamEndpoint::onSendComplete(const void*, uint32_t, const void*, uint32_t,
                                           const void*, uint32_t, void*, void*) {
  return nullptr;
}

Task* ServerStreamEndpoint::onSendComplete(const void*, uint32_t, void*, void*) { return nullptr; }

Task* ServerStreamEndpoint::onShutdownComplete(void*) { return nullptr; }

Task* ServerStreamEndpoint::handleRecvCompletion(void*) { return nullptr; }

ShutdownEndpoint::ShutdownEndpoint(std::unique_ptr<platform::IoSocket> socket, SocketPool* pool)
    : socket_(std::move(socket)), pool_(pool) {}

platform::IoSocket* ShutdownEndpoint::getIoHandle() { return socket_.get(); }

void ShutdownEndpoint::seedIo() {
  disconnect_.reset(new (std::nothrow) IoContext(IoContext::kShutdown));
  if (disconnect_ == nullptr || socket_->disconnect(disconnect_.get()) != 0) finish();
}

Task* ShutdownEndpoint::handleIo(IoContext*, uint32_t, void*) {
  finish();
  return nullptr;
}

Task* ShutdownEndpoint::handleError(IoContext*, uint32_t, void*) {
  finish();
  return nullptr;
}

void ShutdownEndpoint::finish() {
  pool_->closeSocket(std::move(socket_));
  delete this;
}
