// ClientTlsContext: the TLS context of a listener whose clients must prove who they are.
#pragma once

#include <memory>

#include "runtime/SSLContext.h"

class ServerConfig;

// The "ssl" settings: the server's certificate and key, the configured cipher list, and client
// certificates required from the configured authority. Null when the files do not load: the
// trace line is `failure` followed by the reason.
std::unique_ptr<SSLContext> makeClientTlsContext(const ServerConfig& config, const char* failure);
