// UdpDataSession: one UDP viewer's session, with its sequence numbers, acknowledgements and
// resends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/TQueue.h"
#include "server/access/DataSession.h"
#include "server/access/Rtt.h"
#include "server/access/UdpHeader.h"

class ProcessMessagesTask;
class UdpInterface;

// Towards its event a DataSession; towards its client the reliability of the protocol:
// - In: the client numbers its data packets from 1. A number above the highest one seen is new
//   and handed to the event once; every data packet is acknowledged, new or repeated, and gaps
//   are accepted (after 3, 5 is new and a late 4 is only acknowledged).
// - Out: the server's messages are numbered 1, 2, 3...; one is in flight at a time and the rest
//   wait behind it. The one in flight is resent on its Rtt timeout and given up after
//   Rtt::kMaxResends resends; the next then goes out with the next number. A client whose
//   messages are given up kMaxGiveUpsInRow times without an acknowledgement between (the
//   session's first give-up not counted) or kMaxGiveUpsTotal times in all is reported lost to
//   its event and removed.
//
// The session belongs to the address its request came from: only packets from that address
// reach it (the interface checks isFrom), and they move it to their port, so that a client
// behind a NAT that maps it to a new port keeps its session.
//
// The session's lock serialises the packet handlers (I/O workers), sendMessage (event threads)
// and resend (the communication thread's reactor). It is taken by waiting, and it is the
// innermost lock: nothing done under it takes a lock of the interface, so the resend list and
// the partial list are reached only after it is released.
//
// References: the interface's table and partial list, each resend-list entry, each queued
// removal, each message queued to the event and the logged-in user hold one each. Sessions use
// their interface until their last reference goes: the events end before it is deleted.
class UdpDataSession : public DataSession {
 public:
  static constexpr int32_t kMaxGiveUpsInRow = 5;
  static constexpr int32_t kMaxGiveUpsTotal = 10;

  // Reference count 1, nothing sent or received, the client at the address (network order) and
  // port. The interface sends the session reply once the session is in its tables.
  UdpDataSession(UdpInterface* udpInterface, uint32_t address, uint16_t port,
                 BroadcastShare* share = nullptr);
  // Gives back the messages still queued.
  ~UdpDataSession() override;

  // The packet handlers take only packets from the client's address, and the port they came
  // from becomes the client's.
  // A data packet of this session's id with its decoded message, on an I/O worker: a new one
  // goes to the event (handIn as for DataSession::handleOVMessage; a login, with the batch, is
  // handed in at once) and is acknowledged, or is answered with error code 1 when no event takes
  // it; a repeat is only acknowledged. False when a new message was not handed on.
  bool handleMessage(const UdpHeader& packet, OVMessage* message, uint16_t port,
                     ProcessMessagesTask* batch, Task*& handIn);
  // An acknowledgement of this session's id: one of the message in flight settles it, and the
  // next waiting message goes out. Any other number changes nothing.
  void handleAck(const UdpHeader& packet, uint16_t port);
  // A keep-alive of this session's id: answered with a keep-alive reply.
  void handleKeepAlive(uint16_t port);

  // Queues the message behind those not yet acknowledged; it goes out at once when none is in
  // flight. The send's result then, else 0. Nothing is queued once the session has ended.
  int sendNow(OVMessage* message) override;
  // The event is done with the session (a logout, a loss, the event's end): its removal is
  // queued, and a client that goes on gets error code 2 rather than being kept for ever.
  void teardown() override;
  // Nothing: the client hears error code 1 and may log in on the session once the block runs;
  // a session that never logs in is purged with the others.
  void handleBlockNotRunning() override {}
  const HVNString& getTypeString() override;
  // The partial list lets the session go (a purge, or giving way to a new session): from now on
  // its data packets are answered as an unknown id's. False, and nothing changes, when a login
  // was handed to an event first: the session then stays, and only the list's reference goes.
  bool retireBeforeLogin();

  // The resend check of the communication thread's reactor: resends or gives up the message in
  // flight when its timeout has run out. True while a message is in flight.
  bool resend();
  uint32_t getCreatedTick() const { return createdTick_; }
  // The client's address, network order: the one its session request came from.
  uint32_t getAddress() const { return address_; }
  bool isFrom(uint32_t address) const { return address == address_; }

 private:
  // Sends the oldest waiting message with a new number; the lock is held. The send's result.
  int sendNext();
  // Sends the message in flight under its number to the peer; the lock is held.
  int transmitHead();
  // Gives the message in flight up, and the client too past the limits; the lock is held. True
  // when the client was lost.
  bool giveUp();
  // Reports the client lost to its event and queues the removal; the lock is held.
  void lostSession();
  // No more messages go out: the waiting ones are given back; the lock is held.
  void end();
  bool inFlight() const { return sentSeq_ != lastAckedSeq_; }
  // The client's packets came from the port (host order): the server's go there from now on.
  void followPort(uint16_t port) { port_.store(port, std::memory_order_relaxed); }

  UdpInterface* const udpInterface_;
  const uint32_t address_;      // network order
  std::atomic<uint16_t> port_;  // host order
  const uint32_t createdTick_;
  // All below are guarded by the session's lock.
  TQueue<OVMessage*> outQueue_;  // oldest first, the head in flight; one reference each
  uint32_t sentSeq_ = 0;
  uint32_t lastReceivedSeq_ = 0;
  uint32_t lastAckedSeq_ = 0;  // acknowledged or given up
  uint32_t logoutSeq_ = 0;     // the number a logout went out with, 0 for none
  uint32_t lastSendTick_ = 0;
  // Until a first send succeeds the estimate's starting value.
  uint32_t timeout_ = Rtt::kMinEstimateMs;
  int32_t givenUpTotal_ = 0;
  int32_t givenUpInRow_ = 0;
  bool firstGiveUpPending_ = true;
  bool ended_ = false;        // a logout acknowledged or the client lost
  bool loginHanded_ = false;  // a login reached an event
  bool retired_ = false;      // let go by the partial list before any login
  // Listed for the resend check, which keeps the session until it finds nothing in flight: a
  // session sent message after message is listed once, not once a message.
  bool inResendList_ = false;
  Rtt rtt_;
};

// Gives back one reference of a session at the end of the scope that holds it.
struct ReleaseUdpSession {
  void operator()(UdpDataSession* session) const { session->release(); }
};
using UdpSessionPtr = std::unique_ptr<UdpDataSession, ReleaseUdpSession>;
