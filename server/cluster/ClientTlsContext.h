// ClientTlsContext: the TLS context of a listener whose clients must prove who they are, and the
// factory of such a listener's links.
#pragma once

#include <memory>

#include "runtime/ListeningSocket.h"
#include "runtime/SSLContext.h"

class ServerConfig;

// The "ssl" settings: the server's certificate and key, the configured cipher list, and client
// certificates required from the configured authority. Null when the files do not load: the
// trace line is `failure` followed by the reason.
std::unique_ptr<SSLContext> makeClientTlsContext(const ServerConfig& config, const char* failure);

// Makes a Link(handle, peer, context, owner) of each connection, all over one context. Without a
// context (its files would not load) every connection is closed at once.
template <class Link, class Owner>
class ClientTlsSocketFactory : public SocketFactory {
 public:
  ClientTlsSocketFactory(const ServerConfig& config, Owner* owner, const char* failure)
      : context_(makeClientTlsContext(config, failure)), owner_(owner) {}

  BaseSocket* create(int handle, const InetAddr& peer) override {
    return context_ != nullptr ? new Link(handle, peer, context_.get(), owner_) : nullptr;
  }

 private:
  std::unique_ptr<SSLContext> context_;
  Owner* owner_;
};
