// ClientAccess: start-up and shut-down of the client socket layer.
#include "server/access/ClientAccess.h"

#include "runtime/Trace.h"
#include "server/access/CommThread.h"
#include "server/cluster/OVDSS.h"
#include "server/cluster/PassiveServerMgr.h"

bool ClientAccess::start(const InetAddr& communication, const InetAddr& redirect) {
  CommThread* comm = CommThread::instance();
  // Without a completion port the server runs without client sockets.
  if (!comm->create()) return false;
  comm->start();
  const bool opened = openInterface(*comm, communication, redirect);
  OVDSS::instance();
  PassiveServerMgr::instance();
  return opened;
}

bool ClientAccess::openInterface(CommThread& comm, const InetAddr& communication,
                                 const InetAddr& redirect) {
  // The dotted text of an address that did not resolve is 0.0.0.0: every interface.
  if (!communication.resolved()) {
    traceLog(
        "ClientAccess::start() - The communication interface address does not resolve: no "
        "client listener is opened",
        3);
    return false;
  }
  return comm.addInterface(communication.toString().c_str(), redirect.toString().c_str(),
                           communication.getPort());
}

void ClientAccess::stop() {
  CommThread* comm = CommThread::peekInstance();
  if (comm == nullptr) return;
  // Their listeners close and their links end on the coordination thread, which runs on.
  OVDSS::destroy();
  PassiveServerMgr::destroy();
  // The maintenance stops first; deleting the thread then closes the listeners, ends the I/O
  // workers and deletes the sessions still left.
  comm->Reactor::stop();
  CommThread::destroy();
}
