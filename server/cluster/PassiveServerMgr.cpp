// PassiveServerMgr: the singleton, its listener and node, and the links it ends with it.
#include "server/cluster/PassiveServerMgr.h"

#include <mutex>
#include <vector>

#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/PassiveServer.h"
#include "server/engine/ServerConfig.h"

namespace {

std::mutex gInstanceMutex;
PassiveServerMgr* gInstance = nullptr;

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
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  const ServerConfig* config = ServerConfig::getInstance();
  CoordinationClient* coordination = CoordinationClient::peekInstance();
  if (gInstance == nullptr && config != nullptr && coordination != nullptr) {
    gInstance = new PassiveServerMgr(*config, config->getPassiveServerInterface(), coordination);
  }
  return gInstance;
}

PassiveServerMgr* PassiveServerMgr::peekInstance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  return gInstance;
}

void PassiveServerMgr::destroy() {
  PassiveServerMgr* manager;
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    manager = gInstance;
    gInstance = nullptr;
  }
  delete manager;
}

PassiveServerMgr::PassiveServerMgr(const ServerConfig& config, const InetAddr& address,
                                   Reactor* coordination)
    : ReactorProxy(coordination),
      factory_(config, this),
      listener_(std::make_unique<ListeningSocket>(address, &factory_)),
      node_(Management::instance() != nullptr ? Management::instance()->rootNode()->createChild(
                                                    "Passive Servers", "passive_server", "")
                                              : nullptr) {
  const int result = listener_->listen(ListeningSocket::kBacklog);
  listening_ = result == 0;
  if (!listening_ && node_ != nullptr) {
    node_->log(0, "Unable to bind to the TCP listening socket.  Error code = %d", -result);
  }
  addSocket(listener_.get());
}

PassiveServerMgr::~PassiveServerMgr() {
  removeSocket(listener_.get());
  getReactor()->runAndWait([this] {
    std::vector<PassiveServer*> links;
    lock();
    for (links_.first(); !links_.isDone(); links_.Step()) links.push_back(links_.iterator());
    links_ = TList<PassiveServer*>();
    unlock();
    for (PassiveServer* link : links) link->detachFromManager();
  });
  if (node_ != nullptr) node_->destroy();
}

uint16_t PassiveServerMgr::getListeningPort() const {
  return listening_ ? listener_->getAddress().getPort() : 0;
}

void PassiveServerMgr::addLink(PassiveServer* link) {
  lock();
  links_.append(link);
  unlock();
}

void PassiveServerMgr::removeLink(PassiveServer* link) {
  lock();
  links_.remove(link);
  unlock();
}
