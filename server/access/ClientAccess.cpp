// ClientAccess: start-up and shut-down of the client socket layer.
#include "server/access/ClientAccess.h"

#include <string>

#include "runtime/Trace.h"

// TODO(client access): the communication thread and its TCP sessions fill both functions; until
// then no client socket exists, and start says so rather than claim a listener.
bool ClientAccess::start(const InetAddr& communication, const InetAddr& redirect) {
  traceLog(std::string("Client access is not running yet: no TCP or UDP listener on ") +
               communication.toString().c_str() + ":" + std::to_string(communication.getPort()) +
               " (redirect address " + redirect.toString().c_str() + ")",
           1);
  return false;
}

void ClientAccess::stop() {}
