// CommThread: the client-facing network side of the server.
#pragma once

#include <cstdint>

#include "runtime/IoMgr.h"
#include "runtime/ListeningEndpoint.h"
#include "runtime/MRSWLock.h"
#include "runtime/Reactor.h"
#include "runtime/SocketPool.h"
#include "runtime/TList.h"
#include "server/access/TcpDataSessionFactory.h"

class MgmtNode;
class OVMessage;
class UdpInterface;

// Two things at once: an IoMgr, whose workers complete every receive and send of the client
// sockets, each worker with its batch of client messages as thread context; and a reactor,
// whose thread runs the sessions' periodic maintenance. It owns the TCP listeners, their socket
// pool, the TCP session factory and the UDP interfaces.
//
// Lifecycle (server start-up and shut-down only): instance, create (the completion port),
// start, addInterface; then the reactor's stop, and destroy.
class CommThread : public IoMgr, public Reactor {
 public:
  static constexpr int32_t kPoolSize = 100;

  // The singleton, made on the first call; needs a running management.
  static CommThread* instance();
  // The singleton if one exists, without making one.
  static CommThread* peekInstance();
  static void destroy();

  // Schedules the TCP maintenance, then starts the reactor and the I/O workers. 0 when running;
  // non-zero when the reactor could not start (the workers are then not started).
  int start() override;
  // A TCP listener and a UDP interface on the address and port (host order; with port 0 the UDP
  // interface takes the listener's port when it can), the UDP session replies carrying the
  // redirect address. True when both are open; a side that fails is left out.
  bool addInterface(const char* address, const char* redirectAddress, uint16_t port);
  // Sends the message to every TCP and UDP session of the event, then logs how long it took
  // the caller: the TCP sessions' sends are handed to the I/O workers, which make them after
  // the call returns, so the message must not change from here on. From the broadcasting
  // event's thread; the caller keeps its reference.
  void broadcast(OVMessage* message, int32_t eventId);
  // Stops the reactor, closes the listeners and the UDP interfaces, ends the I/O workers, then
  // deletes the sessions still left. Later calls do nothing more.
  int stop() override;

  void* createThreadContext() override;
  void destroyThreadContext(void* threadContext) override;

  // The port of the first listener and of the first UDP interface (useful with port 0); 0 when
  // there is none.
  uint16_t getListeningPort();
  uint16_t getUdpPort();
  TcpDataSessionFactory& getSessionFactory() { return sessionFactory_; }

 private:
  CommThread();
  ~CommThread() override;

  // A UDP interface bound to the address and port, or null.
  UdpInterface* openUdpInterface(const char* address, uint16_t port, const char* redirectAddress);
  // Closes each UDP interface and deletes it once its last operation has ended.
  void closeUdpInterfaces();

  // Events broadcast to them (reading) while start-up may still be adding one: an event can
  // start from a master's start message before the client interfaces are open.
  MRSWLock udpInterfacesLock_;
  TList<UdpInterface*> udpInterfaces_;
  TList<ListeningEndpoint*> listeners_;
  SocketPool socketPool_;
  TcpDataSessionFactory sessionFactory_;
  MgmtNode* node_ = nullptr;
};
