// TcpDataSessionFactory: the table of TCP sessions, their accepts, broadcasts and shut-down.
#include "server/access/TcpDataSessionFactory.h"

#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/Threads.h"
#include "runtime/IoMgr.h"
#include "server/access/LockedWork.h"
#include "server/access/TcpDataSession.h"

namespace {

// Sessions come by the ten thousand: the chains stay short (an insert walks its chain).
constexpr int kSessionBuckets = 4096;

}  // namespace

TcpDataSessionFactory::TcpDataSessionFactory()
    : sessions_(&hashFunc_, kSessionBuckets),
      maintenanceTask_(kMaintenanceIntervalMs, [this] { sendPings(); }) {}

TcpDataSessionFactory::~TcpDataSessionFactory() = default;

template <class Work>
void TcpDataSessionFactory::underLock(const char* what, Work work) {
  runLocked<ThreadLockGuard>(lock_, (std::string("TcpDataSessionFactory::") + what).c_str(), work);
}

void TcpDataSessionFactory::initialize(IoMgr* ioMgr, Reactor* reactor) {
  ioMgr_ = ioMgr;
  shares_.create(ioMgr, std::numeric_limits<int32_t>::max());
  maintenanceTask_.schedule(reactor);
}

IoEndpoint* TcpDataSessionFactory::createEndpoint(std::unique_ptr<platform::IoSocket>& socket,
                                                  uint32_t, uint16_t) {
  BroadcastShare* share = shares_.next();
  auto* session = new (std::nothrow) TcpDataSession(this, std::move(socket), share);
  if (session == nullptr) return nullptr;
  underLock("createEndpoint", [&] {
    session->addRef();
    sessions_.insert(session->getSessionId(), session);
  });
  if (share != nullptr) share->add(session);
  ioMgr_->addEndpoint(session);
  session->release();  // the constructor's extra reference
  return session;
}

void TcpDataSessionFactory::removeDataSession(int32_t sessionId) {
  TcpDataSession* session = nullptr;
  underLock("removeDataSession", [&] {
    session = sessions_.lookup(sessionId);
    sessions_.remove(sessionId);
  });
  if (session == nullptr) return;
  // Out of its share before the table's reference goes, since a broadcast's walk may use it until
  // then; outside the table's lock, since the share waits for such a walk.
  if (session->getShare() != nullptr) session->getShare()->remove(session);
  session->release();
}

void TcpDataSessionFactory::broadcast(OVMessage* message, int32_t eventId) {
  shares_.broadcast(message, eventId);
}

void TcpDataSessionFactory::sendPings() {
  const uint32_t now = platform::tickCount();
  underLock("sendPings", [&] {
    for (sessions_.first(); !sessions_.isDone(); sessions_.Step()) {
      sessions_.iterator().value->ping(now);
    }
  });
}

void TcpDataSessionFactory::shutdown() {
  // The jobs hold session references: they go before the sessions do.
  shares_.shutdown();
  std::vector<TcpDataSession*> left;
  underLock("shutdown", [&] {
    for (sessions_.first(); !sessions_.isDone(); sessions_.Step()) {
      left.push_back(sessions_.iterator().value);
    }
    for (TcpDataSession* session : left) sessions_.remove(session->getSessionId());
  });
  for (TcpDataSession* session : left) delete session;
}

int32_t TcpDataSessionFactory::countSessions() {
  ThreadLockGuard guard(lock_);
  return sessions_.count();
}
