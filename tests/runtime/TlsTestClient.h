// Test helper: a blocking TLS client on 127.0.0.1 that exchanges length-prefixed frames, each
// wait bounded so that no test can hang.
#pragma once

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "tests/runtime/LoopbackPeer.h"

class TlsTestClient {
 public:
  TlsTestClient() : context_(SSL_CTX_new(TLS_client_method())) {}
  ~TlsTestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  // Trusts caFile and presents certificate and key when they are not empty; then connects and
  // runs the handshake. False when the handshake fails on this side. With TLS 1.3 a server
  // that refuses the client's certificate says so only after the client's handshake has ended:
  // the refusal shows as a connection that ends before its first frame.
  bool connect(uint16_t port, const std::string& caFile, const std::string& certificate = "",
               const std::string& key = "") {
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    if (!certificate.empty() &&
        (SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
      return false;
    }
    socket_ = connectTo(port);
    timeval limit{10, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.get());
    ERR_clear_error();
    return SSL_connect(ssl_) == 1;
  }

  // The next frame's payload; nothing when the connection ends, or nothing comes within the
  // limit.
  std::optional<std::string> readFrame(std::chrono::milliseconds limit = kPeerLimit) {
    std::string prefix;
    if (!read(prefix, 4, limit)) return std::nullopt;
    uint32_t length;
    std::memcpy(&length, prefix.data(), 4);
    std::string payload;
    if (!read(payload, ntohl(length), limit)) return std::nullopt;
    return payload;
  }

  // Skips frames until one contains `text`; nothing when none does before the limit.
  std::optional<std::string> readFrameContaining(const std::string& text,
                                                 std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> frame =
          readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!frame) return std::nullopt;
      if (frame->find(text) != std::string::npos) return frame;
    }
    return std::nullopt;
  }

  bool sendFrame(const std::string& payload) {
    const std::string bytes = frame(payload);
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // True when the server ends the connection within the limit, whatever came before.
  bool closedWithin(std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      if (SSL_pending(ssl_) == 0 && !waitReadable(deadline)) return false;
      if (SSL_read(ssl_, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

  int descriptor() const { return socket_.get(); }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd polled{socket_.get(), POLLIN, 0};
    return left.count() > 0 && ::poll(&polled, 1, static_cast<int>(left.count())) == 1;
  }

  bool read(std::string& out, size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (out.size() < n) {
      if (SSL_pending(ssl_) == 0 && !waitReadable(deadline)) return false;
      const int got =
          SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, n - out.size())));
      if (got <= 0) {
        const int error = SSL_get_error(ssl_, got);
        if (error == SSL_ERROR_WANT_READ) continue;  // a record that was not application data
        return false;
      }
      out.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  Fd socket_;
};
