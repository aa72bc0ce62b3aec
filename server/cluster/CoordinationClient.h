// CoordinationClient: the coordination thread, and the listener on which masters reach this
// server to run their blocks here as slaves.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/InetAddr.h"
#include "runtime/ListeningSocket.h"
#include "runtime/Reactor.h"

// One per process. Its thread runs every socket and task of the coordination layer: the slave
// side's links to masters (CoordClientSocket) and, on a master, its links to slaves
// (CoordinationServer, SlaveConnection).
class CoordinationClient : public Reactor {
 public:
  // The bytes a link may have waiting for a peer that does not read; past this it is dropped,
  // so a stalled peer never grows the server's memory without bound.
  static constexpr int64_t kMaxLinkBacklog = 64 * 1024 * 1024;
  static constexpr int32_t kDefaultJoinTimeoutMs = 30000;
  // The slave events that the links from one address may have running at once: the port
  // starts events, which a stranger's start messages must not pile up.
  static constexpr int32_t kDefaultSlaveEventsPerPeer = 16;

  // Start-up, before any thread uses it: made on the configured "coord-client-interface".
  static CoordinationClient* instance();
  // The instance when there is one, without making one.
  static CoordinationClient* peekInstance();
  // Shut-down, once the events are gone: stops the thread (the links still open learn of it)
  // and deletes the instance.
  static void destroy();

  // Binds and listens (backlog 10): 0, or the negated socket error. The address is the
  // configured one only: one that did not resolve is refused, never every interface.
  int listen();
  // The port listened on (the bound one for port 0).
  uint16_t getListeningPort() const { return listener_.getAddress().getPort(); }
  // How long a new link has to bring an acceptable start message before it is closed. Links
  // accepted after a change use the new value.
  int32_t getJoinTimeout() const { return joinTimeoutMs_.load(); }
  void setJoinTimeout(int32_t milliseconds) { joinTimeoutMs_.store(milliseconds); }
  int32_t getSlaveEventsPerPeer() const { return slaveEventsPerPeer_.load(); }
  void setSlaveEventsPerPeer(int32_t count) { slaveEventsPerPeer_.store(count); }

 private:
  // Makes a slave-side link of each master's connection, when that master may connect.
  class Factory : public SocketFactory {
   public:
    explicit Factory(CoordinationClient* owner) : owner_(owner) {}
    BaseSocket* create(int handle, const InetAddr& peer) override;

   private:
    CoordinationClient* owner_;
  };

  explicit CoordinationClient(const InetAddr& address);
  ~CoordinationClient() override;

  Factory factory_;
  ListeningSocket listener_;
  std::atomic<int32_t> joinTimeoutMs_{kDefaultJoinTimeoutMs};
  std::atomic<int32_t> slaveEventsPerPeer_{kDefaultSlaveEventsPerPeer};
};
