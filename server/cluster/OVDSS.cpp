// OVDSS: the singleton, its listener and node, the block list and the subscriptions.
#include "server/cluster/OVDSS.h"

#include <algorithm>

#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationLock.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSSClient.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/engine/EventLogic.h"
#include "server/engine/ServerConfig.h"

namespace {

// Connects events with subscription clients: an event registers a handle under its block id, and a
// client subscribes by that id or asks which events it may have. The handle table and the client
// list are shared between threads of control and are touched under CoordinationLock. The table
// holds plain pointers while the caller of registerEvent owns the handle, so a handle has to be
// unregistered before it is deleted.
ServiceSlot<OVDSS> gInstance;

}  // namespace

// The builder returns null while the configuration or the coordination client is absent, so
// callers must allow for a null service.
OVDSS* OVDSS::instance() {
  return gInstance.get([]() -> OVDSS* {
    const ServerConfig* config = ServerConfig::getInstance();
    CoordinationClient* coordination = CoordinationClient::peekInstance();
    if (config == nullptr || coordination == nullptr) return nullptr;
    return new OVDSS(*config, config->getOVDSSInterface(), coordination);
  });
}

OVDSS* OVDSS::peekInstance() { return gInstance.peek(); }

void OVDSS::destroy() { gInstance.destroy(); }

OVDSS::OVDSS(const ServerConfig& config, const InetAddr& address, Reactor* coordination)
    : ReactorProxy(coordination),
      listener_("OVDSS", "OVDSS"),
      factory_(config, this, "OVDSS - No subscription client can connect: ") {
  // Opened last, because the listener is given a pointer to factory_, which must be constructed by
  // then.
  listener_.open(address, &factory_, coordination);
}

OVDSS::~OVDSS() {
  listener_.close([this] {
    std::vector<OVDSSClient*> clients;
    {
      CoordinationLock guard(*this);
      for (handles_.first(); !handles_.isDone(); handles_.Step()) {
        handles_.iterator().value->forgetService();
      }
      handles_ = TLookupList<int32_t, OVDSSHandle*>();
      // Swapping the list out lets the clients be detached without holding the lock, and a
      // removeClient call during that loop cannot disturb the vector being walked.
      clients.swap(clients_);
    }
    for (OVDSSClient* client : clients) client->detachFromService();
  });
}

std::unique_ptr<OVDSSHandle> OVDSS::registerEvent(int32_t blockId, const HVNString& name,
                                                  EventLogic* event) {
  auto handle = std::make_unique<OVDSSHandle>(this, getReactor(), event, blockId, name);
  CoordinationLock guard(*this);
  // A second registration of a block id replaces the first: after two for block 7, findHandle
  // returns the newer handle.
  if (handles_.contains(blockId)) handles_.remove(blockId);
  handles_.insert(blockId, handle.get());
  return handle;
}

void OVDSS::unregisterEvent(OVDSSHandle* handle) {
  CoordinationLock guard(*this);
  for (TList<LookupPair<int32_t, OVDSSHandle*>>::Iterator it(handles_); !it.isDone();) {
    // Matched by pointer, not by block id: if block 7 was registered again, unregistering its old
    // handle leaves the newer entry in place.
    if (it.iterator().value == handle) {
      it.remove();
    } else {
      it.Step();
    }
  }
}

OVDSSHandle* OVDSS::findHandle(int32_t blockId) {
  CoordinationLock guard(*this);
  return handles_.contains(blockId) ? handles_.lookup(blockId) : nullptr;
}

// A client that is authorized for no event still gets a document, with an empty root element.
void OVDSS::writeEventList(HVNString& text, const HVNString& clientName) {
  struct Entry {
    int32_t blockId;
    HVNString name;
    EventLogic* event;
  };
  std::vector<Entry> entries;
  {
    CoordinationLock guard(*this);
    for (handles_.first(); !handles_.isDone(); handles_.Step()) {
      OVDSSHandle* handle = handles_.iterator().value;
      entries.push_back({handle->getBlockId(), handle->getName(), handle->getEvent()});
    }
  }
  // Asked outside the lock, which is never held with an event's.
  AdvXMLParser::Document document("ovdss-event-list");
  for (const Entry& entry : entries) {
    if (!entry.event->isAuthorizedSubscriber(clientName)) continue;
    AdvXMLParser::Element* event = document.getRoot()->addElement("event");
    event->setAttribute("block-id", entry.blockId);
    event->setAttribute("name", entry.name);
  }
  document.getRoot()->write(text);
}

// An unknown block id gives false; otherwise the handle's addClient decides.
bool OVDSS::subscribe(int32_t blockId, OVDSSClient* client) {
  OVDSSHandle* handle = findHandle(blockId);
  return handle != nullptr && handle->addClient(client);
}

void OVDSS::addClient(OVDSSClient* client) {
  CoordinationLock guard(*this);
  clients_.push_back(client);
}

// Erasing a client that is no longer listed, as after the destructor's swap, changes nothing.
void OVDSS::removeClient(OVDSSClient* client) {
  CoordinationLock guard(*this);
  std::erase(clients_, client);
}
