// SlaveConnection: a master's link to one slave server's coordination port.
#pragma once

#include <cstdint>

#include "runtime/ClientSocket.h"
#include "runtime/HVNString.h"
#include "runtime/InetAddr.h"
#include "runtime/LockedObj.h"
#include "runtime/Task.h"
#include "server/engine/SlaveRelay.h"
#include "server/engine/SlaveServerConfig.h"

class CoordinationServer;
class MgmtNode;
class Reactor;
class RemoveSlaveCommand;

namespace AdvXMLParser {
class Element;
}

// Connects once listed and keeps connecting while its master runs: a connect that fails is tried
// again at once, three in a row, then after kRetryPauseMs; a link that worked and was lost is
// tried again after kReconnectPauseMs. Every connect sends a fresh start message; one too large
// for a link is refused once, and the slave is not linked again. From the slave it takes
// "load-update", and the "poll-results" and "leaders" of that slave's own server id; anything
// else is dropped.
//
// Threads: everything runs on the coordination thread but getLoad (any thread) and shutdownLink
// (the master event's thread, which it blocks until the coordination thread has let go).
//
// References, changed on the coordination thread only: the coordination server's (from
// construction to shutdownLink) and the live connection's (from a connect to its loss). The last
// release deletes the object.
class SlaveConnection : public ClientSocket, public SlaveServer {
 public:
  static constexpr int kAttemptsInARow = 3;
  static constexpr int32_t kRetryPauseMs = 15000;
  static constexpr int32_t kReconnectPauseMs = 2000;

  // The slave as the block configures it. It connects once it is listed, when the coordination
  // thread makes its node.
  SlaveConnection(const SlaveServerConfig& slave, CoordinationServer* server, int32_t blockId,
                  Reactor* coordination);

  // SlaveServer.
  int sendMessage(const HVNString& text) override;
  int32_t getLoad() override { return load_.get(); }
  void shutdownLink() override;
  void createNode(MgmtNode* parent) override;

  void onConnected() override;
  void onClose(bool graceful) override;
  void onError(int code) override;
  void onMessage(const char* payload, int32_t length) override;
  void onReactorShutdown() override;

  bool isLinked() const { return connected_; }

 private:
  class RetryConnectTask : public Task {
   public:
    explicit RetryConnectTask(SlaveConnection* owner) : owner_(owner) {}
    void execute() override { owner_->reconnect(); }
    void cancel() override {}

   private:
    SlaveConnection* owner_;
  };

  ~SlaveConnection() override;

  void reconnect();
  void scheduleRetry(int32_t pauseMs);
  void sendStartMessage();
  // Whether the slave may send this document to its master.
  bool isSlaveDocument(const AdvXMLParser::Element& root) const;
  void doShutdown();
  void addRef() { ++references_; }
  void release();

  MgmtNode* node_ = nullptr;
  RemoveSlaveCommand* removeSlaveCommand_ = nullptr;
  CoordinationServer* server_;  // null once shut down
  Reactor* reactor_;
  HVNString name_;
  InetAddr peerAddress_;
  int16_t serverId_;
  int32_t slaveIndex_;
  int32_t blockId_;
  int attempts_ = 0;
  LockedObj<int32_t> load_{0};
  bool connected_ = false;
  bool abandoned_ = false;  // its start message cannot be sent: it links no more
  int32_t references_ = 1;
  RetryConnectTask retry_{this};
};
