// ConnectedSocket: event dispatch, framed reading and ordered framed sending.
#include "runtime/ConnectedSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/SocketErrors.h"
#include "runtime/Reactor.h"

using platform::kConnectionReset;
using platform::kMessageTooLong;
using platform::kWouldBlock;

// Tells a dispatching method that a hook it called has ended the connection or deleted the
// object. The object marks every guard under way; a deleted object's guards never touch it again.
class ConnectedSocket::HookGuard {
 public:
  explicit HookGuard(ConnectedSocket* socket) : socket_(socket), outer_(socket->guards_) {
    socket->guards_ = this;
  }
  ~HookGuard() {
    if (!deleted_) socket_->guards_ = outer_;
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;

  bool ended() const { return ended_; }

  static void markAll(HookGuard* guard, bool deleted) {
    for (; guard != nullptr; guard = guard->outer_) {
      guard->ended_ = true;
      guard->deleted_ = guard->deleted_ || deleted;
    }
  }

 private:
  ConnectedSocket* socket_;
  HookGuard* outer_;
  bool ended_ = false;
  bool deleted_ = false;
};

ConnectedSocket::DataBuffer::DataBuffer(int32_t capacity)
    : data_(new char[capacity]), capacity_(capacity) {}

void ConnectedSocket::DataBuffer::reserve(int32_t n) {
  if (capacity_ < n) {
    data_.reset(new char[n]);
    capacity_ = n;
  }
  size_ = 0;
  consumed_ = 0;
}

void ConnectedSocket::DataBuffer::giveBack(int32_t kept) {
  if (capacity_ > kept) {
    data_.reset(new char[kInitialCapacity]);
    capacity_ = kInitialCapacity;
  }
  size_ = 0;
  consumed_ = 0;
}

ConnectedSocket::ConnectedSocket(int handle, const InetAddr& peer) : peer_(peer), socket_(handle) {}

ConnectedSocket::~ConnectedSocket() {
  HookGuard::markAll(guards_, true);
  removeFromReactor();
  closeHandle(socket_);
  dropQueuedFrames();
}

short ConnectedSocket::getPollEvents() const {
  short events = POLLIN | POLLRDHUP;
  if (isConnecting() || hasQueuedOutput()) events |= POLLOUT;
  return events;
}

void ConnectedSocket::handleEvent(short revents) {
  HookGuard guard(this);
  if (isConnecting()) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    int error = takeSocketError();
    if (error != 0) {
      onError(-error);
      return;
    }
    onConnected();
    if (guard.ended()) return;
  }
  if (revents & POLLNVAL) {
    onError(-platform::wsaErrorFromErrno(EBADF));
    return;
  }
  if (revents & POLLERR) {
    // A pending error fails every later read, so it is taken first; data that came before a
    // reset is lost, as the peer meant.
    int error = takeSocketError();
    if (error == kConnectionReset) {
      onClose(false);
      return;
    }
    if (error != 0) {
      onError(-error);
      return;
    }
  }
  if (revents & POLLIN) {
    onReadable();
    if (guard.ended()) return;
  }
  if ((revents & POLLOUT) && hasQueuedOutput()) {
    onWritable();
    if (guard.ended()) return;
  }
  // Frames left for the next pass came before the close, and are delivered first.
  if ((revents & (POLLRDHUP | POLLHUP)) && !framesLeft_) onClose(true);
}

void ConnectedSocket::onReactorShutdown() { reactor_.store(nullptr); }

void ConnectedSocket::onReadable() {
  HookGuard guard(this);
  framesLeft_ = false;
  for (int reads = 0; reads < kMaxFramesPerEvent; ++reads) {
    if (discarding_) {
      if (!discardChunk()) return;
      continue;
    }
    if (!readFrame()) return;
    // A frame of length 0 is consumed without a message.
    if (receive_.getSize() > 0) {
      onMessage(receive_.getData(), receive_.getSize());
      if (guard.ended()) return;
    }
    awaitPrefix();
  }
  framesLeft_ = true;  // the rest comes in the next pass
}

void ConnectedSocket::awaitPrefix() {
  receive_.giveBack(kKeptReceiveCapacity);
  receive_.reserve(kPrefixSize);
}

bool ConnectedSocket::discardChunk() {
  // A frame under way when discarding began is dropped with the rest.
  remaining_ = 0;
  receive_.giveBack(DataBuffer::kInitialCapacity);
  char scratch[16 * 1024];
  const int n = recvRaw(scratch, sizeof scratch);
  if (n < 0 && n != -kWouldBlock) {
    onError(n);
    return false;
  }
  return n > 0;
}

bool ConnectedSocket::readFrame() {
  if (remaining_ == 0) {
    // A prefix that arrives in pieces collects in the receive buffer until it is whole.
    int n = recvRaw(receive_.writePointer(), kPrefixSize - receive_.getSize());
    if (n < 0 && n != -kWouldBlock) {
      onError(n);
      return false;
    }
    if (n <= 0) return false;
    receive_.advance(n);
    if (receive_.getSize() < kPrefixSize) return false;
    uint32_t length;
    std::memcpy(&length, receive_.getData(), sizeof length);
    length = ntohl(length);
    if (length > static_cast<uint32_t>(maxIncomingFrame_)) {
      onError(-kMessageTooLong);
      return false;
    }
    remaining_ = static_cast<int32_t>(length);
    receive_.reserve(remaining_);
  }
  while (remaining_ > 0) {
    int n = recvRaw(receive_.writePointer(), remaining_);
    if (n < 0 && n != -kWouldBlock) {
      onError(n);
      return false;
    }
    if (n <= 0) return false;  // the rest comes with a later POLLIN
    receive_.advance(n);
    remaining_ -= n;
  }
  return true;
}

void ConnectedSocket::onWritable() {
  int result = flushQueue();
  if (result < 0 && result != -kWouldBlock) onError(result);
}

void ConnectedSocket::onClose(bool /*graceful*/) {
  removeFromReactor();
  delete this;
}

void ConnectedSocket::onError(int /*code*/) { onClose(false); }

int ConnectedSocket::shutdown() {
  return ::shutdown(socket_, SHUT_WR) == 0 ? 0 : platform::lastSocketError();
}

int ConnectedSocket::sendRaw(const char* data, int32_t length) {
  ssize_t sent;
  do {
    sent = ::send(socket_, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? platform::lastSocketError() : static_cast<int>(sent);
}

int ConnectedSocket::recvRaw(char* data, int32_t length) {
  ssize_t received;
  do {
    received = ::recv(socket_, data, length, 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? platform::lastSocketError() : static_cast<int>(received);
}

int ConnectedSocket::sendMessage(const char* payload, int32_t length) {
  if (length < 0 || length > kMaxFrameSize) return -kMessageTooLong;
  // Prefix and payload in one block, so that a frame normally leaves in one send.
  auto frame = std::make_unique<DataBuffer>(kPrefixSize + length);
  uint32_t prefix = htonl(static_cast<uint32_t>(length));
  std::memcpy(frame->writePointer(), &prefix, kPrefixSize);
  frame->advance(kPrefixSize);
  if (length > 0) std::memcpy(frame->writePointer(), payload, length);
  frame->advance(length);
  bool wake = false;
  {
    ThreadLockGuard hold(sendQueue_.getLock());
    bool idle = !writeBlocked_ && sendQueue_.count() == 0;
    if (idle && onOwnerThread()) {
      int result = sendRest(*frame);
      if (result == 0) return kPrefixSize + length;
      if (result != -kWouldBlock) return result;
      writeBlocked_ = true;
    } else {
      // The reactor did not ask for POLLOUT when it last polled: wake it to ask now.
      wake = idle;
    }
    queuedBytes_ += frame->unconsumed();
    sendQueue_.push(frame.release());
  }
  if (wake) {
    Reactor* reactor = reactor_.load();
    if (reactor != nullptr) reactor->signal();
  }
  return 0;
}

int ConnectedSocket::addToReactor(Reactor* reactor) {
  // Known before the reactor can dispatch, so that a hook can already take the socket off.
  reactor_.store(reactor);
  int result = reactor->addSocket(this);
  if (result != 0) reactor_.store(nullptr);  // a reactor that has ended takes no sockets
  return result;
}

int ConnectedSocket::removeFromReactor() {
  Reactor* reactor = reactor_.exchange(nullptr);
  return reactor != nullptr ? reactor->removeSocket(this) : -1;
}

int64_t ConnectedSocket::getQueuedBytes() const {
  ThreadLockGuard hold(sendQueue_.getLock());
  return queuedBytes_;
}

void ConnectedSocket::replaceSocket(int handle) {
  HookGuard::markAll(guards_, false);
  closeHandle(socket_);
  socket_ = handle;
  remaining_ = 0;
  discarding_ = false;
  awaitPrefix();
  dropQueuedFrames();
}

int ConnectedSocket::takeSocketError() {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return error == 0 ? 0 : platform::wsaErrorFromErrno(error);
}

bool ConnectedSocket::hasQueuedOutput() const {
  ThreadLockGuard hold(sendQueue_.getLock());
  return writeBlocked_ || sendQueue_.count() > 0;
}

bool ConnectedSocket::onOwnerThread() const {
  Reactor* reactor = reactor_.load();
  return reactor == nullptr || reactor->isReactorThread();
}

// Sends the unsent rest of `frame` while each call takes something: 0 when all of it has gone,
// -10035 when the socket would block (the rest stays in the frame), or the negated send error.
int ConnectedSocket::sendRest(DataBuffer& frame) {
  while (frame.unconsumed() > 0) {
    int sent = sendRaw(frame.readPointer(), frame.unconsumed());
    if (sent < 0) return sent;
    if (sent == 0) return -kWouldBlock;
    frame.consume(sent);
  }
  return 0;
}

// Sends the queued frames in order until all have gone or one does not; the unsent ones stay
// queued, the partly sent one first. The queue's lock is held throughout, so no frame is queued
// ahead of them meanwhile. Returns 0, -10035, or the negated send error.
int ConnectedSocket::flushQueue() {
  ThreadLockGuard hold(sendQueue_.getLock());
  writeBlocked_ = false;
  TQueue<DataBuffer*> batch;
  sendQueue_.swapOut(batch);
  int result = 0;
  while (batch.count() > 0) {
    DataBuffer* frame = batch.peek();
    int32_t before = frame->unconsumed();
    result = sendRest(*frame);
    queuedBytes_ -= before - frame->unconsumed();
    if (result != 0) break;
    delete batch.pop();
  }
  writeBlocked_ = result == -kWouldBlock;
  sendQueue_.pushAll(batch);
  return result;
}

void ConnectedSocket::dropQueuedFrames() {
  ThreadLockGuard hold(sendQueue_.getLock());
  TQueue<DataBuffer*> dropped;
  sendQueue_.swapOut(dropped);
  while (dropped.count() > 0) delete dropped.pop();
  writeBlocked_ = false;
  queuedBytes_ = 0;
}
