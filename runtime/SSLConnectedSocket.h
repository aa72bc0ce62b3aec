// SSLConnectedSocket: an accepted connection that runs the TLS server handshake, then carries the
// length-prefixed frames of ConnectedSocket through TLS.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/ConnectedSocket.h"
#include "runtime/HVNString.h"
#include "runtime/SSLContext.h"
#include "runtime/Task.h"

// States: handshaking -> established (onReady) -> shutting down (after shutdown, or when the peer
// ended TLS first) -> shut down (both close notifications exchanged). A handshake that fails,
// or does not end within the handshake time-out, ends through onError.
//
// Threads: as ConnectedSocket; the OpenSSL connection is touched only on the watching reactor's
// thread (or on the constructing thread before the socket is on a reactor). sendMessage is safe
// from any thread.
class SSLConnectedSocket : public ConnectedSocket {
 public:
  enum State : int32_t { kHandshaking = 1, kEstablished = 2, kShuttingDown = 3, kShutDown = 4 };

  static constexpr int32_t kHandshakeTimeoutMs = 30000;

  // Takes over `handle`, an accepted non-blocking socket. The handshake starts with the first
  // readiness event, so that even a handshake done at once reaches a subclass's onReady. The
  // context is not owned and must outlive the socket.
  SSLConnectedSocket(int handle, const InetAddr& peer, SSLContext* context);
  ~SSLConnectedSocket() override;

  // Starts the handshake time-out on `reactor`, then adds the socket as ConnectedSocket does.
  int addToReactor(Reactor* reactor) override;
  // The time a client has for its handshake, counted from addToReactor; set before it.
  void setHandshakeTimeout(int32_t milliseconds) { handshakeTimeoutMs_ = milliseconds; }

  // Adds POLLOUT while the handshake waits to write.
  short getPollEvents() const override;
  void handleEvent(short revents) override;
  void onReactorShutdown() override;
  // Decrypted bytes of a record that the framing has not read yet.
  bool hasBufferedInput() const override;

  // While handshaking: the next handshake step. Then, unless onSecureReadable takes over, the
  // framed reading of ConnectedSocket.
  void onReadable() override;
  // Unless onSecureWritable takes over, the queue sending of ConnectedSocket.
  void onWritable() override;
  // Unless onSecureClose takes over, ConnectedSocket's close (which deletes the object).
  void onClose(bool graceful) override;

  // Once established: sends the close notification, at most once; the TCP send direction is
  // shut down when the peer's notification has come too. Always 0.
  int shutdown() override;
  // -10057 unless established; else one SSL_write: the count, or the mapped error.
  int sendRaw(const char* data, int32_t length) override;
  // One SSL_read: the count, 0 when the peer ended TLS (its notification is answered) or
  // closed, or the mapped error (-10035 when TLS needs more bytes either way).
  int recvRaw(char* data, int32_t length) override;
  // -10057 before the handshake has completed (and after shutdown), from any thread; else as
  // ConnectedSocket.
  int sendMessage(const char* payload, int32_t length) override;

  // True when the subclass handled the event itself; ConnectedSocket's handling is skipped.
  virtual bool onSecureReadable() { return false; }
  virtual bool onSecureWritable() { return false; }
  // Once, when the handshake has completed and the client's certificate (if asked) verified.
  virtual void onReady() {}
  // shutdownComplete: both close notifications were exchanged. True: the subclass handled it.
  virtual bool onSecureClose(bool /*shutdownComplete*/) { return false; }
  // The common name of the client's certificate subject (by its NID, so that other fields whose
  // text contains "CN=" cannot pass for it). False without a certificate, without a common name,
  // or with one that holds a NUL byte.
  virtual bool getPeerCommonName(HVNString& out);

  bool isHandshakeComplete() const { return handshakeComplete_; }
  // Why the handshake failed, for a log line: OpenSSL's reason or the certificate check's
  // verdict, never key material. Empty while no handshake has failed.
  const std::string& getHandshakeFailure() const { return handshakeFailure_; }
  State getState() const { return state_.load(); }

 private:
  // Ends a handshake that took too long; lives inside the socket.
  class HandshakeTimer : public Task {
   public:
    explicit HandshakeTimer(SSLConnectedSocket* socket) : socket_(socket) {}
    void execute() override;
    void cancel() override;

   private:
    SSLConnectedSocket* socket_;
  };

  void continueHandshake();
  void stopHandshakeTimer();
  // Both close notifications are exchanged.
  void finishShutdown();

  SSL* ssl_;
  std::atomic<State> state_{kHandshaking};
  bool shutdownRequested_ = false;
  bool handshakeComplete_ = false;
  bool handshakeWantsWrite_ = false;
  int32_t handshakeTimeoutMs_ = kHandshakeTimeoutMs;
  HandshakeTimer timer_{this};
  Reactor* timerReactor_ = nullptr;  // where the timer is scheduled; null when it is not
  std::string handshakeFailure_;
};
