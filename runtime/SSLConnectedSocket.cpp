// SSLConnectedSocket: the server handshake, TLS transfer under the framing, close notifications.
#include "runtime/SSLConnectedSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/SocketErrors.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"

using platform::kNotConnected;
using platform::kWouldBlock;

namespace {

// The socket code of a failed SSL_read or SSL_write, as the framing expects it: would-block
// waits for the next readiness event, anything negative else ends the connection.
int socketCode(int sslError, int result, bool sending) {
  switch (sslError) {
    case SSL_ERROR_SSL:
      return -platform::kConnectionAborted;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return -kWouldBlock;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR) return -kWouldBlock;  // tried again at the next readiness event
      return errno != 0 ? platform::lastSocketError() : -platform::kConnectionAborted;
    case SSL_ERROR_ZERO_RETURN:
      return sending ? 0 : result;
    case SSL_ERROR_WANT_CONNECT:
      return -kNotConnected;
    default:
      return result;
  }
}

}  // namespace

void SSLConnectedSocket::HandshakeTimer::execute() {
  socket_->timerReactor_ = nullptr;
  if (socket_->state_ != kHandshaking) return;
  socket_->handshakeFailure_ = "no handshake within the time-out";
  socket_->onError(-platform::kConnectionTimedOut);
}

void SSLConnectedSocket::HandshakeTimer::cancel() { socket_->timerReactor_ = nullptr; }

SSLConnectedSocket::SSLConnectedSocket(int handle, const InetAddr& peer, SSLContext* context)
    : ConnectedSocket(handle, peer), ssl_(SSL_new(context->getContext())) {
  if (ssl_ == nullptr) return;  // every transfer then fails and the handshake with it
  SSL_set_fd(ssl_, handle);
  SSL_set_accept_state(ssl_);
  // The framing sends a frame's unsent rest from wherever the frame now lies, and counts
  // partial sends.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

SSLConnectedSocket::~SSLConnectedSocket() {
  stopHandshakeTimer();
  SSL_free(ssl_);
}

int SSLConnectedSocket::addToReactor(Reactor* reactor) {
  // Scheduled before the reactor can dispatch to the socket, whose handshake stops it.
  timerReactor_ = reactor;
  SystemTime due = SystemTime::now();
  due.addMilliseconds(handshakeTimeoutMs_);
  reactor->scheduleTask(due, &timer_);
  int result = ConnectedSocket::addToReactor(reactor);
  if (result != 0) stopHandshakeTimer();
  return result;
}

short SSLConnectedSocket::getPollEvents() const {
  short events = ConnectedSocket::getPollEvents();
  if (handshakeWantsWrite_) events |= POLLOUT;
  return events;
}

void SSLConnectedSocket::handleEvent(short revents) {
  // onReadable carries the handshake, also when it was waiting to write.
  if (state_ == kHandshaking && (revents & POLLOUT)) revents |= POLLIN;
  ConnectedSocket::handleEvent(revents);
}

bool SSLConnectedSocket::hasBufferedInput() const {
  return state_ == kEstablished && SSL_pending(ssl_) > 0;
}

void SSLConnectedSocket::onReactorShutdown() {
  timerReactor_ = nullptr;  // the reactor has cancelled it and may be destroyed first
  ConnectedSocket::onReactorShutdown();
}

void SSLConnectedSocket::onReadable() {
  if (state_ == kHandshaking) {
    continueHandshake();
  } else if (!onSecureReadable()) {
    ConnectedSocket::onReadable();
  }
}

void SSLConnectedSocket::onWritable() {
  if (!onSecureWritable()) ConnectedSocket::onWritable();
}

void SSLConnectedSocket::onClose(bool graceful) {
  if (!onSecureClose(state_ == kShutDown)) ConnectedSocket::onClose(graceful);
}

void SSLConnectedSocket::continueHandshake() {
  ERR_clear_error();
  int result = ssl_ != nullptr ? SSL_accept(ssl_) : 0;
  if (result == 1) {
    handshakeComplete_ = true;
    handshakeWantsWrite_ = false;
    stopHandshakeTimer();
    const long verdict = SSL_get_verify_result(ssl_);
    if (verdict != X509_V_OK) {
      handshakeFailure_ = X509_verify_cert_error_string(verdict);
      onError(-platform::kTlsHandshakeFailed);
      return;
    }
    state_ = kEstablished;
    onReady();
    return;
  }
  int error = ssl_ != nullptr ? SSL_get_error(ssl_, result) : SSL_ERROR_SSL;
  handshakeWantsWrite_ = error == SSL_ERROR_WANT_WRITE;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  const unsigned long reason = ERR_peek_last_error();
  const char* text = reason != 0 ? ERR_reason_error_string(reason) : nullptr;
  handshakeFailure_ = text != nullptr ? text : "the connection ended during the handshake";
  onError(-platform::kTlsHandshakeFailed);
}

void SSLConnectedSocket::stopHandshakeTimer() {
  if (timerReactor_ == nullptr) return;
  timerReactor_->cancelScheduledTask(&timer_);
  timerReactor_ = nullptr;
}

int SSLConnectedSocket::shutdown() {
  if (state_ != kEstablished) return 0;
  shutdownRequested_ = true;
  state_ = kShuttingDown;
  ERR_clear_error();
  if (SSL_shutdown(ssl_) == 1) finishShutdown();
  return 0;
}

void SSLConnectedSocket::finishShutdown() {
  state_ = kShutDown;
  if (shutdownRequested_) ConnectedSocket::shutdown();
}

int SSLConnectedSocket::sendRaw(const char* data, int32_t length) {
  if (state_ != kEstablished) return -kNotConnected;
  ERR_clear_error();
  int result = SSL_write(ssl_, data, length);
  if (result > 0) return result;
  return socketCode(SSL_get_error(ssl_, result), result, true);
}

int SSLConnectedSocket::recvRaw(char* data, int32_t length) {
  ERR_clear_error();
  int result = SSL_read(ssl_, data, length);
  if (result > 0) return result;
  int error = SSL_get_error(ssl_, result);
  if (error != SSL_ERROR_ZERO_RETURN) return socketCode(error, result, false);
  // The peer's close notification: answer it.
  ERR_clear_error();
  if (SSL_shutdown(ssl_) == 1) {
    finishShutdown();
  } else {
    state_ = kShuttingDown;
  }
  return 0;
}

int SSLConnectedSocket::sendMessage(const char* payload, int32_t length) {
  // Checked here as well as in sendRaw: a frame queued from another thread would otherwise fail
  // later, on the reactor, and end the connection.
  if (state_ != kEstablished) return -kNotConnected;
  return ConnectedSocket::sendMessage(payload, length);
}

bool SSLConnectedSocket::getPeerCommonName(HVNString& out) {
  X509* certificate = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
  if (certificate == nullptr) return false;
  X509_NAME* subject = X509_get_subject_name(certificate);
  int length = X509_NAME_get_text_by_NID(subject, NID_commonName, nullptr, 0);
  bool found = length >= 0;
  if (found) {
    std::string name(static_cast<size_t>(length) + 1, '\0');
    X509_NAME_get_text_by_NID(subject, NID_commonName, name.data(), length + 1);
    name.resize(static_cast<size_t>(length));
    // A NUL inside the name would cut it short to some other, trusted-looking name.
    found = name.find('\0') == std::string::npos;
    if (found) out = HVNString(name.c_str());
  }
  X509_free(certificate);
  return found;
}
