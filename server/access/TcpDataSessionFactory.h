// TcpDataSessionFactory, which makes and keeps the TCP sessions of the listeners; with its hash
// function.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/IoSocket.h"
#include "runtime/ListeningEndpoint.h"
#include "runtime/Reactor.h"
#include "runtime/THashTable.h"
#include "runtime/ThreadLock.h"
#include "server/access/BroadcastShare.h"
#include "server/access/MaintenanceTask.h"

class IoMgr;
class OVMessage;
class TcpDataSession;

// Every session is in the table by session id, and in one of the broadcast shares (one per I/O
// worker, dealt round), from its accept until its last receive has ended. The lock guards the table
// against the I/O workers (accepts, last receives), the event threads (broadcasts) and the
// communication thread's reactor.
class TcpDataSessionFactory : public EndpointFactory {
 public:
  // The maintenance walk's period.
  static constexpr int kMaintenanceIntervalMs = 120000;

  TcpDataSessionFactory();
  ~TcpDataSessionFactory() override;

  // A new session registered with the IoMgr, or null (the listener then refuses the
  // connection).
  IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t address,
                             uint16_t port) override;
  // Keeps the IoMgr that registers the sessions, makes a broadcast share for each of its
  // workers, and schedules the maintenance walk on reactor. Once, before the first accept.
  void initialize(IoMgr* ioMgr, Reactor* reactor);
  // Drops the table's entry and its reference.
  void removeDataSession(int32_t sessionId);
  // Hands the message to every share, whose workers send it to the event's sessions; returns
  // without waiting for a send.
  void broadcast(OVMessage* message, int32_t eventId);
  void sendPings();
  // Drops the broadcasts not yet sent, then deletes every session still in the table, whatever
  // its references: only once every I/O worker has ended.
  void shutdown();
  int32_t countSessions();

 private:
  // Runs work under the lock; an exception is written to the crash file with `what`.
  template <class Work>
  void underLock(const char* what, Work work);

  ThreadLock lock_;
  IntegerHashFunc hashFunc_;
  THashTable<int32_t, TcpDataSession*> sessions_;  // each holds the table's reference
  MaintenanceTask maintenanceTask_;                // sendPings
  IoMgr* ioMgr_ = nullptr;
  BroadcastShares shares_;
};
