// EventLogic: its links to the other servers of its block, a master's to its slaves and a
// slave's to its master, and its items' way to the subscription clients.
#include <string>

#include "messaging/ContentItemMessage.h"
#include "runtime/Task.h"
#include "runtime/Trace.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationServer.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/engine/EventLogic.h"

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
