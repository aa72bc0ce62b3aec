// EventLogic: its links to the other servers of its block, a master's to its slaves and a
// slave's to its master, and its items' way to the subscription clients.
#include <string>

#include "messaging/ContentItemMessage.h"
#include "runtime/LogRateLimit.h"
#include "runtime/NumberText.h"
#include "runtime/Task.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationServer.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

using AdvXMLParser::Document;

class EventLogic::RegisterCoordClientTask : public Task {
 public:
  RegisterCoordClientTask(EventLogic* event, MasterLink* client, bool attach)
      : event_(event), client_(client), attach_(attach) {}
  void execute() override {
    event_->doRegisterCoordClient(client_, attach_);
    delete this;
  }
  // The event has ended: a link it never took is let go here. One it took, it let go itself.
  void cancel() override {
    if (attach_) client_->shutdownLink();
    delete this;
  }

 private:
  EventLogic* event_;
  MasterLink* client_;
  bool attach_;
};

class EventLogic::JoinMasterLinkTask : public Task {
 public:
  JoinMasterLinkTask(EventLogic* event, MasterLink* client, const std::string& peer,
                     std::unique_ptr<Document> startMessage)
      : event_(event), client_(client), peer_(peer), startMessage_(std::move(startMessage)) {}
  void execute() override {
    event_->doJoinMasterLink(client_, peer_, std::move(startMessage_));
    delete this;
  }
  // The event has ended: the link it never took is let go here.
  void cancel() override {
    client_->shutdownLink();
    delete this;
  }

 private:
  EventLogic* event_;
  MasterLink* client_;
  std::string peer_;
  std::unique_ptr<Document> startMessage_;
};

// Its link is compared, never used: it may have gone by the time the task runs.
class EventLogic::MasterDocumentTask : public Task {
 public:
  MasterDocumentTask(EventLogic* event, const MasterLink* client,
                     std::unique_ptr<Document> document)
      : event_(event), client_(client), document_(std::move(document)) {}
  void execute() override {
    // A link that was refused, or replaced by a newer one, steers nothing.
    if (event_->coordClient_ == client_) event_->doHandleXmlMessage(std::move(document_), nullptr);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  const MasterLink* client_;
  std::unique_ptr<Document> document_;
};

class EventLogic::PassiveResultsTask : public Task {
 public:
  PassiveResultsTask(EventLogic* event, std::unique_ptr<Document> document)
      : event_(event), document_(std::move(document)) {}
  void execute() override {
    event_->doHandlePassiveResults(std::move(document_));
    delete this;
  }
  void cancel() override { delete this; }

 private:
  EventLogic* event_;
  std::unique_ptr<Document> document_;
};

void EventLogic::registerCoordClient(MasterLink* client) {
  queueTask(new RegisterCoordClientTask(this, client, true));
}

void EventLogic::unregisterCoordClient(MasterLink* client) {
  queueTask(new RegisterCoordClientTask(this, client, false));
}

void EventLogic::doRegisterCoordClient(MasterLink* client, bool attach) {
  assertOnOwnerThread();
  if (attach) {
    if (coordClient_ != client) dropCoordClient();
    coordClient_ = client;
  } else if (coordClient_ == client) {
    dropCoordClient();
  }
}

void EventLogic::joinMasterLink(MasterLink* client, const std::string& peer,
                                std::unique_ptr<Document> startMessage) {
  queueTask(new JoinMasterLinkTask(this, client, peer, std::move(startMessage)));
}

void EventLogic::doJoinMasterLink(MasterLink* client, const std::string& peer,
                                  std::unique_ptr<Document> startMessage) {
  assertOnOwnerThread();
  // Decided here, after every document queued before: an event that has just been made from a
  // block document is a master by now.
  if (isMaster_) {
    HVNString text;
    text.format("A start message for block %d from %s was refused: the block runs here as master.",
                blockId_, peer.c_str());
    logClientFault(0, text);
    client->shutdownLink();
    return;
  }
  doRegisterCoordClient(client, true);
  doHandleXmlMessage(std::move(startMessage), nullptr);
}

void EventLogic::handleMasterDocument(MasterLink* client, std::unique_ptr<Document> document) {
  queueTask(new MasterDocumentTask(this, client, std::move(document)));
}

void EventLogic::handlePassiveResults(std::unique_ptr<Document> document) {
  queueTask(new PassiveResultsTask(this, std::move(document)));
}

void EventLogic::doHandlePassiveResults(std::unique_ptr<Document> document) {
  assertOnOwnerThread();
  const int32_t serverId = atoiSaturating(document->getRoot()->getAttribute("server-id").c_str());
  const ServerConfig* config = ServerConfig::getInstance();
  const bool ownId = config != nullptr && serverId == config->getServerId();
  const bool slaveId = serverId == static_cast<int16_t>(serverId) &&
                       blockConfig_.getSlaveIndex(static_cast<int16_t>(serverId)) >= 0;
  if (ownId || slaveId) {
    static LogRateLimit droppedLines;
    traceLogLimited(droppedLines,
                    "EventLogic - A passive server sent results under server id " +
                        std::to_string(serverId) + ", another server's of block " +
                        std::to_string(blockId_) + ": dropped",
                    2);
    return;
  }
  doHandleXmlMessage(std::move(document), nullptr);
}

void EventLogic::dropCoordClient() {
  if (coordClient_ == nullptr) return;
  coordClient_->shutdownLink();
  coordClient_ = nullptr;
}

void EventLogic::attachSlaveRelay(std::unique_ptr<SlaveRelay> relay) {
  assertOnOwnerThread();
  coordServer_ = std::move(relay);
}

// Runs on the event's thread, which may by then have the links of another life, or none.
class EventLogic::AttachSlaveServerTask : public Task {
 public:
  AttachSlaveServerTask(EventLogic* event, SlaveServer* peer, bool attach)
      : event_(event), peer_(peer), attach_(attach) {}
  void execute() override {
    SlaveRelay* links = event_->coordServer_.get();
    if (links == nullptr) {
      if (attach_) peer_->shutdownLink();
    } else if (attach_) {
      links->addSlaveServer(peer_, -1);
    } else {
      links->unlinkSlave(peer_);
    }
    delete this;
  }
  // The event has ended: a peer it never listed is let go here. One it listed, it let go itself.
  void cancel() override {
    if (attach_) peer_->shutdownLink();
    delete this;
  }

 private:
  EventLogic* event_;
  SlaveServer* peer_;
  bool attach_;
};

void EventLogic::attachSlaveServer(SlaveServer* peer) {
  queueTask(new AttachSlaveServerTask(this, peer, true));
}

void EventLogic::detachSlaveServer(SlaveServer* peer) {
  queueTask(new AttachSlaveServerTask(this, peer, false));
}

void EventLogic::publishToSubscribers(ContentItemMessage* item, const HVNString* xml) {
  if (ovdssHandle_ == nullptr) return;
  // Each channel on its own: one that fails must not keep the item from the others.
  try {
    HVNString written;
    if (xml == nullptr) {
      item->toXMLString(written);
      xml = &written;
    }
    ovdssHandle_->publish(*xml, item->getType(), item->getItemID());
  } catch (...) {
    writeCrashLine("Crashed publishing content to OVDSS in doPublishContent\nThe message type is " +
                   std::to_string(item->getType()));
  }
}

void EventLogic::startSlaveLinks() {
  // A second block document for a running master keeps the links it has.
  if (coordServer_ != nullptr) return;
  CoordinationClient* coordination = CoordinationClient::peekInstance();
  if (coordination == nullptr) return;
  coordServer_ = std::make_unique<CoordinationServer>(this, mgmtNode_, coordination);
  for (TList<SlaveServerConfig>::Iterator it(blockConfig_.getSlaveServers()); !it.isDone();
       it.Step()) {
    coordServer_->addSlave(it.iterator());
  }
}
