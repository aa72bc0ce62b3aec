// SSLContext: one configured TLS server context; SSLContextError: why one could not be built.
#pragma once

#include <openssl/types.h>

#include <memory>

#include "runtime/HVNString.h"
#include "runtime/OVException.h"

// Thrown by the SSLContext constructor with one of the codes -1 to -9 and its fixed text.
class SSLContextError : public OVException {
 public:
  static constexpr int kProtocol = -1;
  static constexpr int kContext = -2;
  static constexpr int kCertificate = -3;
  static constexpr int kPrivateKey = -4;
  static constexpr int kKeyMismatch = -5;
  static constexpr int kCipherList = -6;
  static constexpr int kNoCaFile = -7;
  static constexpr int kCaFile = -8;
  static constexpr int kCaNames = -9;

  explicit SSLContextError(int code);
  // The fixed text of a code; null for any other number.
  static const char* textOf(int code);
};

// A TLS server context (TLS 1.2 at least) with its certificate, private key and cipher list, and
// optionally client-certificate verification. Built and destroyed on the threads that start and
// stop servers; the sockets of any reactor may use it meanwhile (OpenSSL locks its insides).
class SSLContext {
 public:
  // What the "ssl" setting's "cipher-list" defaults to. It governs TLS 1.2; the TLS 1.3 suites
  // stay at OpenSSL's defaults.
  static constexpr const char* kDefaultCipherList = "HIGH:!aNULL:!MD5:!RC4";

  // Files in PEM form. The pass phrase unlocks an encrypted private key; it is handed to OpenSSL
  // through a callback only (never a terminal prompt) and never written anywhere. With client
  // authentication every client must present a certificate issued by a CA of caFile.
  // Throws SSLContextError.
  SSLContext(const HVNString& certificateFile, const HVNString& privateKeyFile,
             const HVNString& passPhrase, const HVNString& caFile, const HVNString& cipherList,
             bool clientAuthentication);
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;
  virtual ~SSLContext();

  SSL_CTX* getContext() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* context) const;
  };

  // OpenSSL's pem_password_cb: copies the pass phrase, cut to the buffer, and returns its length.
  static int passPhraseCallback(char* buffer, int size, int rwflag, void* userData);
  // Throws `code` unless `succeeded`; the failed step's OpenSSL errors are dropped with it.
  static void require(bool succeeded, int code);

  std::unique_ptr<SSL_CTX, Free> context_;
  HVNString passPhrase_;  // read by the callback whenever OpenSSL loads a key
};
