// OVDSS: the singleton, its listener and node, the block list and the subscriptions.
#include "server/cluster/OVDSS.h"

#include <algorithm>
#include <mutex>

#include "runtime/XmlDocument.h"
#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSSClient.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/engine/EventLogic.h"
#include "server/engine/ServerConfig.h"

namespace {

std::mutex gInstanceMutex;
OVDSS* gInstance = nullptr;

// Holds the coordination lock for a scope.
class ServiceLock {
 public:
  explicit ServiceLock(ReactorProxy& service) : service_(service) { service_.lock(); }
  ~ServiceLock() { service_.unlock(); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  ReactorProxy& service_;
};

}  // namespace

OVDSSSocketFactory::OVDSSSocketFactory(const ServerConfig& config, OVDSS* service)
    : context_(makeClientTlsContext(config, "OVDSS - No subscription client can connect: ")),
      service_(service) {}

BaseSocket* OVDSSSocketFactory::create(int handle, const InetAddr& peer) {
  if (context_ == nullptr) return nullptr;
  return new OVDSSClient(handle, peer, context_.get(), service_);
}

OVDSS* OVDSS::instance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  const ServerConfig* config = ServerConfig::getInstance();
  CoordinationClient* coordination = CoordinationClient::peekInstance();
  if (gInstance == nullptr && config != nullptr && coordination != nullptr) {
    gInstance = new OVDSS(*config, config->getOVDSSInterface(), coordination);
  }
  return gInstance;
}

OVDSS* OVDSS::peekInstance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  return gInstance;
}

void OVDSS::destroy() {
  OVDSS* service;
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    service = gInstance;
    gInstance = nullptr;
  }
  delete service;
}

OVDSS::OVDSS(const ServerConfig& config, const InetAddr& address, Reactor* coordination)
    : ReactorProxy(coordination),
      factory_(config, this),
      listener_(std::make_unique<ListeningSocket>(address, &factory_)),
      node_(Management::instance() != nullptr
                ? Management::instance()->rootNode()->createChild("OVDSS", "OVDSS", "")
                : nullptr) {
  const int result = listener_->listen(ListeningSocket::kBacklog);
  listening_ = result == 0;
  if (!listening_ && node_ != nullptr) {
    node_->log(0, "Unable to bind to the TCP listening socket.  Error code = %d", -result);
  }
  addSocket(listener_.get());
}

OVDSS::~OVDSS() {
  removeSocket(listener_.get());
  getReactor()->runAndWait([this] {
    std::vector<OVDSSClient*> clients;
    {
      ServiceLock guard(*this);
      for (handles_.first(); !handles_.isDone(); handles_.Step()) {
        handles_.iterator().value->forgetService();
      }
      handles_ = TLookupList<int32_t, OVDSSHandle*>();
      clients.swap(clients_);
    }
    for (OVDSSClient* client : clients) client->detachFromService();
  });
  if (node_ != nullptr) node_->destroy();
}

uint16_t OVDSS::getListeningPort() const {
  return listening_ ? listener_->getAddress().getPort() : 0;
}

std::unique_ptr<OVDSSHandle> OVDSS::registerEvent(int32_t blockId, const HVNString& name,
                                                  EventLogic* event) {
  auto handle = std::make_unique<OVDSSHandle>(this, getReactor(), event, blockId, name);
  ServiceLock guard(*this);
  if (handles_.contains(blockId)) handles_.remove(blockId);
  handles_.insert(blockId, handle.get());
  return handle;
}

void OVDSS::unregisterEvent(OVDSSHandle* handle) {
  ServiceLock guard(*this);
  for (TList<LookupPair<int32_t, OVDSSHandle*>>::Iterator it(handles_); !it.isDone();) {
    if (it.iterator().value == handle) {
      it.remove();
    } else {
      it.Step();
    }
  }
}

OVDSSHandle* OVDSS::findHandle(int32_t blockId) {
  ServiceLock guard(*this);
  return handles_.contains(blockId) ? handles_.lookup(blockId) : nullptr;
}

void OVDSS::writeEventList(HVNString& text, const HVNString& clientName) {
  struct Entry {
    int32_t blockId;
    HVNString name;
    EventLogic* event;
  };
  std::vector<Entry> entries;
  {
    ServiceLock guard(*this);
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

bool OVDSS::subscribe(int32_t blockId, OVDSSClient* client) {
  OVDSSHandle* handle = findHandle(blockId);
  return handle != nullptr && handle->addClient(client);
}

void OVDSS::addClient(OVDSSClient* client) {
  ServiceLock guard(*this);
  clients_.push_back(client);
}

void OVDSS::removeClient(OVDSSClient* client) {
  ServiceLock guard(*this);
  std::erase(clients_, client);
}
