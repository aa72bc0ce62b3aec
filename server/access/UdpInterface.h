// UdpInterface, the datagram endpoint of the UDP viewers: their packets in and out, their
// sessions by id, the resend check and the purge of sessions that never logged in.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/MessageFactory.h"
#include "platform/Events.h"
#include "platform/Threads.h"
#include "runtime/DatagramEndpoint.h"
#include "runtime/IoMgr.h"
#include "runtime/LogRateLimit.h"
#include "runtime/MRSWLock.h"
#include "runtime/Reactor.h"
#include "runtime/THashTable.h"
#include "runtime/TList.h"
#include "runtime/Task.h"
#include "runtime/ThreadLock.h"
#include "server/access/BroadcastShare.h"
#include "server/access/MaintenanceTask.h"
#include "server/access/TcpDataSessionFactory.h"
#include "server/access/TickClock.h"
#include "server/access/UdpDataSession.h"
#include "server/access/UdpHeader.h"
#include "server/access/UdpPartialSessions.h"

class OVMessage;

// Every datagram is checked against the header (UdpHeader.h) and dispatched by type: data (0),
// acknowledgements (1), session requests (6) and keep-alives (8) are read, every other type is
// dropped, as is a datagram with a bad header, one longer than kDatagramSize (the endpoint
// drops it whole) or a data payload that does not decode. A packet reaches a session only by
// that session's id and from the address of the session's client, and only such a packet moves
// the session to its port. Data for an unknown id, or from another address, is answered with
// error code 2.
//
// Sessions are in the table from their request until their removal; those that have not logged
// in are also in the partial list, at most kMaxPartialSessions of them (past that the address
// that holds the most gives its oldest up: UdpPartialSessions.h), and are purged once older than
// kPurgeAgeMs (purges run kPurgeIntervalMs apart). Sessions with a message in flight are in the
// resend list, checked every second.
//
// handleData runs on any I/O worker, several at once; broadcast on event threads; the
// maintenance and the removals on the reactor. Lock order: partialLock_, then a broadcast
// share's lock or sessionsLock_, then resendLock_, then a session's lock. A share's lock, which
// a broadcast's walk holds, is never waited for under sessionsLock_, so a walk cannot hold up
// the table's readers.
class UdpInterface : public DatagramEndpoint {
 public:
  static constexpr int kMaintenanceIntervalMs = 1000;
  static constexpr int32_t kReceivesPosted = 25;
  static constexpr int32_t kDatagramSize = 8192;
  static constexpr int32_t kSocketBufferBytes = 8 << 20;
  static constexpr int32_t kPurgeAgeMs = 30000;
  static constexpr uint32_t kPurgeIntervalMs = 30000;
  static constexpr uint32_t kCloseWaitMs = 10000;
  // A session request is one datagram from an address nobody checks, and its session lives
  // until a purge up to a minute later: the cap bounds what a flood of requests can hold (some
  // megabytes, and short chains in the table's buckets), and is well above the ten thousand
  // viewers one server takes in, all arriving within a minute, with room for repeated requests.
  static constexpr int32_t kMaxPartialSessions = 16384;

  // reactor runs the maintenance and the removals: the communication thread's, running from
  // bind on (or stopped, when the interface is deleted). ticks times the resends and the purge.
  // Broadcasts are shared out among the workers of ioMgr, the one the interface is added to.
  UdpInterface(Reactor* reactor, TickSource ticks, IoMgr* ioMgr);
  // Only after onClosed (or when the interface was never added to an IoMgr), and never on the
  // reactor's thread: removals still queued there run first. Gives back every session held.
  ~UdpInterface() override;

  // Binds to the address (network order) and port (host order), keeps the redirect address
  // (network order) for the session replies, and starts the maintenance. False when the bind
  // failed; the interface is then not to be added to an IoMgr.
  bool bind(uint32_t address, uint16_t port, uint32_t redirectAddress);
  // Waits up to kCloseWaitMs for onClosed after close; true when it came.
  bool waitForClose();

  Task* handleData(const char* buffer, uint32_t length, uint32_t address, uint16_t port,
                   void* threadContext) override;
  // Frees the copy of a packet whose send had to wait.
  Task* onSendComplete(const void* buffer, uint32_t length, void* cookie,
                       void* threadContext) override;
  Task* onClosed(void* threadContext) override;

  // The message to every session of the event, handed to the broadcast shares (the message
  // must not change from here on). From an event's thread; the caller keeps its reference.
  void broadcast(OVMessage* message, int32_t eventId);
  // The resend check, then the purge when kPurgeIntervalMs have passed since the last one. On
  // the reactor's thread.
  void runMaintenance();

  // The session of the id with one reference, or null.
  UdpSessionPtr getUdpSession(int32_t sessionId);
  int32_t countSessions();
  int32_t countPartialSessions();

  // What the sessions ask of their interface, safe from any thread. The first and the last take
  // the interface's locks, so a session calls them only after releasing its own.
  // The session has logged in: it leaves the partial list. True when it was there.
  bool removePartialSession(UdpDataSession* session);
  // The session leaves the table on the reactor's thread. Idempotent.
  void queueRemoveSession(UdpDataSession* session);
  // The session has a message in flight: it is checked by every resend check until it has none.
  // False when it could not be listed.
  bool addToResendList(UdpDataSession* session);

  // The packets, sent to the address (network order) and port.
  void sendAck(uint32_t sequence, int32_t sessionId, uint32_t address, uint16_t port);
  void sendError(UdpHeader::ErrorCode code, int32_t sessionId, uint32_t address, uint16_t port);
  void sendKeepAliveReply(int32_t sessionId, uint32_t address, uint16_t port);
  // The message's binary form with its stamps under the sequence number. 0 when under way, else
  // negative (-10040: the message cannot be written or does not fit a datagram).
  int sendData(uint32_t sequence, int32_t sessionId, OVMessage* message, uint32_t address,
               uint16_t port);

  uint32_t now() const { return ticks_(); }

 private:
  class RemoveSessionTask;

  // A bind without the redirect address and the maintenance would leave the interface half made.
  using DatagramEndpoint::bind;

  Task* handleMessage(const UdpHeader& packet, const uint8_t* payload, uint32_t length,
                      uint32_t address, uint16_t port, ProcessMessagesTask* batch);
  void handleSessionRequest(uint32_t address, uint16_t port);
  // The session of the packet's id with one reference, when the packet comes from its client's
  // address; else null.
  UdpSessionPtr findSession(const UdpHeader& packet, uint32_t address);
  void sendSessionReply(int32_t sessionId, uint32_t address, uint16_t port);
  // Sends a header-only packet.
  void sendControl(UdpHeader::Type type, int32_t sessionId, uint32_t value, uint32_t address,
                   uint16_t port);
  // Sends the bytes, which stay the caller's: a send that has to wait takes a copy.
  int sendPacket(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  void removeSession(UdpDataSession* session);
  void runResends();
  void purgeSessions();
  // Sessions out of the partial list without a login (purged, or given way): out of their
  // shares and the table, and the list's references given back. No lock is held.
  void discardPartial(const std::vector<UdpDataSession*>& sessions, const char* where);
  // Takes the table's entry for the session (not another's of the same id) and releases it;
  // sessionsLock_ is held.
  void dropFromTable(UdpDataSession* session);

  Reactor* const reactor_;
  const TickSource ticks_;
  const MessageFactory factory_;
  IntegerHashFunc hashFunc_;
  MRSWLock sessionsLock_;
  THashTable<int32_t, UdpDataSession*> sessions_;  // by id, one reference each
  ThreadLock partialLock_;
  UdpPartialSessions partialSessions_{kMaxPartialSessions};  // one reference each
  ThreadLock resendLock_;
  TList<UdpDataSession*> resendList_;  // one reference per entry
  uint32_t redirectAddress_ = 0;       // network order
  uint32_t lastPurge_ = 0;             // reactor's thread only
  MaintenanceTask maintenanceTask_;    // runMaintenance
  bool maintenanceStarted_ = false;
  LogRateLimit gaveWayLines_{1, kPurgeIntervalMs};
  BroadcastShares shares_;  // each session in one from its request until its removal
  platform::AutoResetEvent closed_;
};
