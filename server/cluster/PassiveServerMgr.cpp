// PassiveServerMgr: the singleton, its listener and node, and the links it ends with it.
#include "server/cluster/PassiveServerMgr.h"

#include <vector>

#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationLock.h"
#include "server/cluster/PassiveServer.h"
#include "server/engine/ServerConfig.h"

namespace {

ServiceSlot<PassiveServerMgr> gInstance;

}  // namespace

PassiveServerSocketFactory::PassiveServerSocketFactory(const ServerConfig& config,
                                                       PassiveServerMgr* manager)
    : context_(makeClientTlsContext(config, "PassiveServerMgr - No passive server can connect: ")),
      manager_(manager) {}

BaseSocket* PassiveServerSocketFactory::create(int handle, const InetAddr& peer) {
  if (context_ == nullptr) return nullptr;
  return new PassiveServer(handle, peer, context_.get(), manager_);
}

PassiveServerMgr* PassiveServerMgr::instance() {
  return gInstance.get([]() -> PassiveServerMgr* {
    const ServerConfig* config = ServerConfig::getInstance();
    CoordinationClient* coordination = CoordinationClient::peekInstance();
    if (config == nullptr || coordination == nullptr) return nullptr;
    return new PassiveServerMgr(*config, config->getPassiveServerInterface(), coordination);
  });
}

PassiveServerMgr* PassiveServerMgr::peekInstance() { return gInstance.peek(); }

void PassiveServerMgr::destroy() { gInstance.destroy(); }

PassiveServerMgr::PassiveServerMgr(const ServerConfig& config, const InetAddr& address,
                                   Reactor* coordination)
    : ReactorProxy(coordination),
      listener_("Passive Servers", "passive_server"),
      factory_(config, this) {
  listener_.open(address, &factory_, coordination);
}

PassiveServerMgr::~PassiveServerMgr() {
  listener_.close([this] {
    std::vector<PassiveServer*> links;
    {
      CoordinationLock guard(*this);
      for (links_.first(); !links_.isDone(); links_.Step()) links.push_back(links_.iterator());
      links_ = TList<PassiveServer*>();
    }
    for (PassiveServer* link : links) link->detachFromManager();
  });
}

void PassiveServerMgr::addLink(PassiveServer* link) {
  CoordinationLock guard(*this);
  links_.append(link);
}

void PassiveServerMgr::removeLink(PassiveServer* link) {
  CoordinationLock guard(*this);
  links_.remove(link);
}
