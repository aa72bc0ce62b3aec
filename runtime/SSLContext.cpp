// SSLContext: building the server context step by step, each failure with its own code.
#include "runtime/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace {

// The texts are string literals, so a pointer handed out by textOf stays valid for the life of the
// program.
struct ErrorText {
  int code;
  const char* text;
};

// The texts operators know, spelling included.
constexpr ErrorText kErrorTexts[] = {
    {SSLContextError::kProtocol,
     "Unable to intialize the SSL protocol with SSLv23_server_method()"},
    {SSLContextError::kContext, "Unable to allocate a new SSL context with SSL_CTX_new()"},
    {SSLContextError::kCertificate, "The specified certificate could not be loaded"},
    {SSLContextError::kPrivateKey, "The specified private key file could not be loaded"},
    {SSLContextError::kKeyMismatch,
     "The specified certificate does not match the specified private key file"},
    {SSLContextError::kCipherList,
     "The specified cipher list is invalid or does not match any known ciphers"},
    {SSLContextError::kNoCaFile,
     "Client authentication was requested, but no valid CA list was provided"},
    {SSLContextError::kCaFile, "Unable to load the specified list of valid CAs"},
    {SSLContextError::kCaNames, "Unable to load the list of valid CA names for client authentication"},
};

// SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE.
constexpr int kVerifyClient = 7;

}  // namespace

// textOf is static, so it can run before the base class is built. A code missing from the table
// passes a null text to OVException.
SSLContextError::SSLContextError(int code) : OVException(code, textOf(code)) {}

const char* SSLContextError::textOf(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

void SSLContext::Free::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

// Each failed step throws through require. The destructor does not run then, but the members
// already built are destroyed, so context_ still frees a half-configured context.
SSLContext::SSLContext(const HVNString& certificateFile, const HVNString& privateKeyFile,
                       const HVNString& passPhrase, const HVNString& caFile,
                       const HVNString& cipherList, bool clientAuthentication)
    : passPhrase_(passPhrase) {
  // OpenSSL 3 sets itself up on first use and seeds its generator from the system.
  const SSL_METHOD* method = TLS_server_method();
  require(method != nullptr, SSLContextError::kProtocol);
  context_.reset(SSL_CTX_new(method));
  require(context_ != nullptr, SSLContextError::kContext);
  SSL_CTX* context = context_.get();
  // The method itself negotiates the version; this floor makes handshakes below TLS 1.2 fail.
  require(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1,
          SSLContextError::kProtocol);
  // Installed even without a pass phrase: OpenSSL's default would prompt on the terminal.
  SSL_CTX_set_default_passwd_cb(context, passPhraseCallback);
  // OpenSSL keeps this pointer to the member, not a copy. It must be set before the private key is
  // loaded, because that load calls the callback when the key is encrypted.
  SSL_CTX_set_default_passwd_cb_userdata(context, &passPhrase_);
  require(SSL_CTX_use_certificate_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) == 1,
          SSLContextError::kCertificate);
  require(SSL_CTX_use_PrivateKey_file(context, privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1,
          SSLContextError::kPrivateKey);
  require(SSL_CTX_check_private_key(context) == 1, SSLContextError::kKeyMismatch);
  // This list governs TLS 1.2 suites only; TLS 1.3 suites are configured separately and keep their
  // defaults.
  require(SSL_CTX_set_cipher_list(context, cipherList.c_str()) == 1,
          SSLContextError::kCipherList);
  // Returning here leaves OpenSSL's default mode, in which the server asks the client for no
  // certificate.
  if (!clientAuthentication) return;
  require(caFile.length() > 0, SSLContextError::kNoCaFile);
  // The CA file is read twice: here as the trust store that checks client certificates, below for
  // the names sent to clients as a hint.
  require(SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1,
          SSLContextError::kCaFile);
  SSL_CTX_set_verify(context, kVerifyClient, nullptr);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
  require(names != nullptr, SSLContextError::kCaNames);
  // The context takes ownership of the list, so it must not be freed here.
  SSL_CTX_set_client_CA_list(context, names);
}

SSLContext::~SSLContext() = default;

int SSLContext::passPhraseCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  const HVNString& phrase = *static_cast<const HVNString*>(userData);
  // A phrase longer than the buffer is cut: 1030 bytes with a size of 1024 copy 1024. No
  // terminator is needed, since the returned length marks the end.
  int length = std::min(static_cast<int>(phrase.length()), size);
  std::memcpy(buffer, phrase.c_str(), static_cast<size_t>(length));
  return length;
}

void SSLContext::require(bool succeeded, int code) {
  if (succeeded) return;
  // Left behind, they would be read as the cause of the next failure on this thread.
  ERR_clear_error();
  throw SSLContextError(code);
}
