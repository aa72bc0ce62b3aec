// HTTPClientSocket: the request, collecting the response, the progress time-out, one report.
#include "runtime/HTTPClientSocket.h"

#include <string>

#include "platform/SocketErrors.h"
#include "runtime/HTTPResponse.h"
#include "runtime/InetAddr.h"

void HTTPClientSocket::ProgressTimer::execute() { socket_->checkProgress(); }

void HTTPClientSocket::ProgressTimer::cancel() { socket_->timerScheduled_ = false; }

HTTPClientSocket::HTTPClientSocket(Reactor* reactor, DownloadHandler* handler, const HVNString& url,
                                   const Limits& limits)
    : reactor_(reactor),
      handler_(handler),
      body_(std::make_unique<Buffer>()),
      url_(url),
      limits_(limits) {}

HTTPClientSocket::~HTTPClientSocket() {
  if (timerScheduled_) reactor_->cancelScheduledTask(&timer_);
}

int HTTPClientSocket::start() {
  int result = -1;
  if (url_.usable()) {
    result = connect(InetAddr(url_.host.c_str(), static_cast<uint16_t>(url_.port)));
  }
  lastProgress_ = SystemTime::now();
  if (result != 0) {
    // The caller is usually the handler itself, which must not get its result before start
    // has returned to it.
    startError_ = result;
    schedule(lastProgress_);
  } else {
    SystemTime due = lastProgress_;
    due.addMilliseconds(limits_.noProgressTimeoutMs);
    schedule(due);
  }
  return result;
}

void HTTPClientSocket::onReactorShutdown() {
  ClientSocket::onReactorShutdown();
  timerScheduled_ = false;  // the reactor has cancelled it and may be destroyed first
  fail(-platform::kOperationAborted);
}

void HTTPClientSocket::onConnected() {
  ClientSocket::onConnected();
  lastProgress_ = SystemTime::now();
  std::string request = std::string("GET ") + url_.path.c_str() + " HTTP/1.0\r\n\r\n";
  // A short request on a fresh connection leaves in one piece; a failed send shows as a failed
  // or missing response.
  sendRaw(request.data(), static_cast<int32_t>(request.size()));
}

void HTTPClientSocket::onReadable() {
  char chunk[kReadChunk];
  for (;;) {
    int n = recvRaw(chunk, kReadChunk);
    if (n == 0 || n == -platform::kWouldBlock) return;  // the end comes as onClose(true)
    if (n < 0) {
      fail(n);
      return;
    }
    uint32_t received = static_cast<uint32_t>(n);
    if (received > limits_.maxResponseBytes - body_->size()) {
      fail(-platform::kMessageTooLong);
      return;
    }
    if (body_->append(chunk, received) != received) {
      fail(-platform::kNoBuffers);
      return;
    }
    lastProgress_ = SystemTime::now();
  }
}

void HTTPClientSocket::onClose(bool graceful) {
  if (!graceful) {
    fail(-platform::kConnectionReset);
    return;
  }
  int result = evaluateResponse(*body_);
  if (result == 0) {
    succeed();
  } else {
    fail(result);
  }
}

void HTTPClientSocket::onError(int code) { fail(code); }

void HTTPClientSocket::checkProgress() {
  timerScheduled_ = false;
  if (startError_ != 0) {
    fail(startError_);
    return;
  }
  SystemTime due = lastProgress_;
  due.addMilliseconds(limits_.noProgressTimeoutMs);
  if (SystemTime::now() >= due) {
    fail(-platform::kConnectionTimedOut);
    return;
  }
  // Progress was made meanwhile: the time-out counts from the last of it.
  schedule(due);
}

void HTTPClientSocket::schedule(const SystemTime& when) {
  timerScheduled_ = true;
  reactor_->scheduleTask(when, &timer_);  // a reactor that has ended cancels it at once
}

void HTTPClientSocket::succeed() {
  handler_->onSuccess(*body_);
  delete this;
}

void HTTPClientSocket::fail(int code) {
  handler_->onError(code);
  delete this;
}
