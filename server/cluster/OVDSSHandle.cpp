// OVDSSHandle: a block's subscribers, the publication of its items and its end.
#include "server/cluster/OVDSSHandle.h"

#include <algorithm>
#include <utility>

#include "runtime/Reactor.h"
#include "server/cluster/CoordinationLock.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSS.h"
#include "server/cluster/OVDSSClient.h"
#include "server/engine/EventLogic.h"

// Carries a block's items from the event's thread to its subscribers: publish wraps each in a
// task, and doPublish hands it to the clients on the coordination thread. Clients join through
// addClient, which asks the event, and leave through removeClient or the destructor. The tasks
// hold a bare pointer to the handle, so the destructor waits on the same queue before the handle
// goes. The node pointer is read and exchanged under the coordination lock, but the node is
// destroyed outside it.
class OVDSSHandle::DataPublishHandler : public Task {
 public:
  DataPublishHandler(OVDSSHandle* handle, const HVNString& text, int32_t type, int32_t id)
      : handle_(handle), text_(text), type_(type), id_(id) {}
  void execute() override {
    handle_->doPublish(text_, type_, id_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  OVDSSHandle* handle_;
  HVNString text_;
  int32_t type_;
  int32_t id_;
};

// Attaches the subscribers again after the node was replaced. The node is read when the task runs,
// so if two replacements are queued before either task runs, both attach to the newer one.
class OVDSSHandle::MoveSubscribersTask : public Task {
 public:
  explicit MoveSubscribersTask(OVDSSHandle* handle) : handle_(handle) {}
  void execute() override {
    MgmtNode* node = handle_->node();
    for (OVDSSClient* client : handle_->subscribers_) client->attach(handle_, node);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  OVDSSHandle* handle_;
};

OVDSSHandle::OVDSSHandle(OVDSS* service, Reactor* coordination, EventLogic* event, int32_t blockId,
                         const HVNString& name)
    : event_(event),
      blockId_(blockId),
      name_(name.c_str()),
      service_(service),
      reactor_(coordination) {}

OVDSSHandle::~OVDSSHandle() {
  {
    // One lock spans the test and the call, because forgetService clears the pointer under the
    // same lock when the service ends first.
    CoordinationLock guard(*reactor_);
    if (service_ != nullptr) service_->unregisterEvent(this);
  }
  // Queued behind every item published before, which go out first.
  reactor_->runAndWait([this] {
    std::vector<OVDSSClient*> subscribers;
    // Emptied before the walk, so that nothing the shutdowns set off can change the vector being
    // walked.
    subscribers.swap(subscribers_);
    for (OVDSSClient* client : subscribers) client->detachFromHandle();
  });
  MgmtNode* node = nullptr;
  {
    CoordinationLock guard(*reactor_);
    node = std::exchange(node_, nullptr);
  }
  if (node != nullptr) node->destroy();
}

MgmtNode* OVDSSHandle::node() const {
  CoordinationLock guard(*reactor_);
  return node_;
}

void OVDSSHandle::setParentNode(MgmtNode* eventNode) {
  MgmtNode* created =
      eventNode != nullptr ? eventNode->createChild("OVDSS", "event_ovdss", "") : nullptr;
  MgmtNode* old = nullptr;
  {
    CoordinationLock guard(*reactor_);
    old = std::exchange(node_, created);
  }
  // The subscribers follow, from no node to a new one as well (a block that changes its role
  // has none for a while). Queued before the handle's end, which waits for it.
  reactor_->queueTask(new MoveSubscribersTask(this));
  if (old != nullptr) old->destroy();
}

void OVDSSHandle::publish(const HVNString& xml, int32_t type, int32_t id) {
  // An item that could not be written has no text.
  if (xml.length() == 0) return;
  reactor_->queueTask(new DataPublishHandler(this, xml, type, id));
}

void OVDSSHandle::doPublish(const HVNString& text, int32_t type, int32_t id) {
  // A subscriber that fails is dropped by the reactor later, never inside this walk.
  for (OVDSSClient* client : subscribers_) client->publish(text, type, id);
}

bool OVDSSHandle::addClient(OVDSSClient* client) {
  const HVNString& name = client->getCommonName();
  if (name.length() == 0) return false;
  if (!event_->isAuthorizedSubscriber(name)) return false;
  MgmtNode* node = this->node();
  if (node != nullptr) node->log(2, "Added OVDSS client \"%s\".", name.c_str());
  subscribers_.push_back(client);
  // Sets the client's handle pointer, through which its destructor later reaches removeClient and
  // leaves this list.
  client->attach(this, node);
  return true;
}

void OVDSSHandle::removeClient(OVDSSClient* client) {
  if (MgmtNode* node = this->node()) {
    node->log(2, "Lost connection from OVDSS client \"%s\".", client->getCommonName().c_str());
  }
  std::erase(subscribers_, client);
}
