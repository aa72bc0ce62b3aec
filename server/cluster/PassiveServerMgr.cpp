// PassiveServerMgr: the singleton, its listener and node, and the links it ends with it.
#include "server/cluster/PassiveServerMgr.h"

#include <vector>

#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationLock.h"
#include "server/cluster/PassiveServer.h"
#include "server/engine/ServerConfig.h"

namespace {

// Keeps the process's one manager, whose listener makes a PassiveServer for each accepted peer,
// and the list of those links. A link enters and leaves the list by its own calls to addLink and
// removeLink; at shut-down the manager takes the whole list and detaches each link.
ServiceSlot<PassiveServerMgr> gInstance;

}  // namespace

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
      factory_(config, this, "PassiveServerMgr - No passive server can connect: ") {
  // Opened in the body, when the factory and the list exist, because a new link calls addLink from
  // its constructor.
  listener_.open(address, &factory_, coordination);
}

PassiveServerMgr::~PassiveServerMgr() {
  listener_.close([this] {
    std::vector<PassiveServer*> links;
    {
      CoordinationLock guard(*this);
      // Taken whole under the lock and walked outside it, so no link is ended with the lock held
      // here and the walk does not depend on the shared list.
      links.swap(links_);
    }
    for (PassiveServer* link : links) link->detachFromManager();
  });
}

void PassiveServerMgr::addLink(PassiveServer* link) {
  CoordinationLock guard(*this);
  links_.push_back(link);
}

void PassiveServerMgr::removeLink(PassiveServer* link) {
  CoordinationLock guard(*this);
  std::erase(links_, link);
}
