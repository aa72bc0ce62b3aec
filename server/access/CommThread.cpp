// CommThread: listeners, I/O workers with their batches, broadcasts, and the ordered stop.
#include "server/access/CommThread.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/Threads.h"
#include "runtime/Trace.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/access/UdpInterface.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"

namespace {

constexpr int32_t kMaxThreads = 10;
constexpr int32_t kThreadsPerProcessor = 2;

std::mutex instanceLock;
// Atomic so that peekInstance can read it without the lock; making and deleting the instance are
// serialised by instanceLock.
std::atomic<CommThread*> singleton{nullptr};

}  // namespace

CommThread* CommThread::instance() {
  std::lock_guard<std::mutex> guard(instanceLock);
  if (singleton.load() == nullptr) singleton.store(new CommThread());
  return singleton.load();
}

CommThread* CommThread::peekInstance() { return singleton.load(std::memory_order_acquire); }

void CommThread::destroy() {
  std::lock_guard<std::mutex> guard(instanceLock);
  // The pointer is null before the destructor starts, so peekInstance no longer hands out the
  // dying object. The lock is held until the deletion ends, so nothing the destructor runs or
  // waits for may call instance() or destroy().
  delete singleton.exchange(nullptr);
}

CommThread::CommThread()
    : IoMgr(kMaxThreads, kThreadsPerProcessor),
      node_(
          Management::instance()->rootNode()->createChild("IP Communications", "commthread", "")) {}

CommThread::~CommThread() {
  // Stopped here, while the members and this class's overrides still exist; the base destructors
  // run after both are gone. After an earlier stop the lists are empty and there is nothing left
  // to close. The node goes last, since broadcast logs through it.
  stop();
  node_->destroy();
}

int CommThread::start() {
  // The factory gets this object in both its roles, I/O manager and reactor, before either of them
  // starts.
  sessionFactory_.initialize(this, this);
  const int result = Reactor::start();
  if (result != 0) return result;
  IoMgr::start();
  return 0;
}

bool CommThread::addInterface(const char* address, const char* redirectAddress, uint16_t port) {
  auto* listener = new ListeningEndpoint(&sessionFactory_, this, &socketPool_, kPoolSize);
  const bool listening = listener->bindAndListen(address, port, kPoolSize);
  // Viewers of both kinds find the server on one port, also when the system chose it.
  const uint16_t udpPort = listening ? listener->getLocalPort() : port;
  if (listening) {
    // From here the listener belongs to listeners_, and stop() deletes it. It stays open even if
    // the UDP side below fails and the result is false.
    addEndpoint(listener);
    listeners_.append(listener);
  } else {
    delete listener;
  }
  // Tried even when the listener failed, then on the port that was asked for; the result is still
  // false in that case.
  UdpInterface* udp = openUdpInterface(address, udpPort, redirectAddress);
  // Asked for any port, UDP takes another when the listener's is taken for UDP.
  if (udp == nullptr && port == 0) udp = openUdpInterface(address, 0, redirectAddress);
  if (udp == nullptr) {
    traceLog(std::string("CommThread::addInterface() - Unable to open the UDP interface on ") +
                 address + ":" + std::to_string(udpPort),
             1);
    return false;
  }
  // Attached to the I/O manager before it is listed, because a broadcast can use it as soon as it
  // is in the list.
  addEndpoint(udp);
  WriteLockGuard guard(udpInterfacesLock_);
  udpInterfaces_.append(udp);
  return listening;
}

UdpInterface* CommThread::openUdpInterface(const char* address, uint16_t port,
                                           const char* redirectAddress) {
  auto* udp = new UdpInterface(this, platform::tickCount, this);
  // inet_addr takes dotted text and does not look up host names, so callers pass addresses already
  // resolved.
  if (udp->bind(::inet_addr(address), port, ::inet_addr(redirectAddress))) return udp;
  delete udp;
  return nullptr;
}

void CommThread::broadcast(OVMessage* message, int32_t eventId) {
  const uint32_t started = platform::tickCount();
  sessionFactory_.broadcast(message, eventId);
  {
    // The UDP interfaces are called on the caller's thread, so the time logged below covers their
    // part in full but only the queuing of the TCP sends. The read lock lets several events
    // broadcast at once.
    ReadLockGuard guard(udpInterfacesLock_);
    for (TList<UdpInterface*>::ConstIterator walk(udpInterfaces_); !walk.isDone(); walk.Step()) {
      walk.iterator()->broadcast(message, eventId);
    }
  }
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010
  // gives 32.
  const uint32_t elapsed = platform::tickCount() - started;
  node_->log(2, "Message broadcast was completed in %d milliseconds.",
             static_cast<int32_t>(elapsed));
}

int CommThread::stop() {
  // The order matters. Maintenance ends first; listeners and UDP interfaces close while the I/O
  // workers still run, since those complete the pending operations the closing waits for; the
  // sessions go last, when no worker can be using them.
  Reactor::stop();
  // The loop has no Step because remove() already moves the walk on to the next listener.
  for (TList<ListeningEndpoint*>::Iterator walk(listeners_); !walk.isDone();) {
    ListeningEndpoint* listener = walk.iterator();
    walk.remove();
    delete listener;  // waits for its accepts to end
  }
  closeUdpInterfaces();
  IoMgr::stop(IoMgr::kInfinite);
  sessionFactory_.shutdown();
  return 0;
}

void CommThread::closeUdpInterfaces() {
  // The interfaces are moved to a local list so that the waits below happen without the lock. A
  // broadcast that comes meanwhile finds the shared list empty instead of blocking.
  TList<UdpInterface*> closing;
  {
    WriteLockGuard guard(udpInterfacesLock_);
    for (TList<UdpInterface*>::Iterator walk(udpInterfaces_); !walk.isDone();) {
      closing.append(walk.iterator());
      walk.remove();
    }
  }
  for (TList<UdpInterface*>::Iterator walk(closing); !walk.isDone(); walk.Step()) {
    UdpInterface* udp = walk.iterator();
    udp->close();
    if (udp->waitForClose()) {
      delete udp;
    } else {
      // Its operations still refer to it: a leak is the lesser harm.
      traceLog("CommThread::stop() - A UDP interface did not close in time and is left", 1);
    }
  }
}

void* CommThread::createThreadContext() { return new ProcessMessagesTask(); }

void CommThread::destroyThreadContext(void* threadContext) {
  // The cast must name the type createThreadContext made, as deleting through void* would not run
  // its destructor.
  delete static_cast<ProcessMessagesTask*>(threadContext);
}

uint16_t CommThread::getListeningPort() {
  // Unlike the UDP list, this one has no lock, so the call must not overlap addInterface or stop.
  TList<ListeningEndpoint*>::Iterator walk(listeners_);
  return walk.isDone() ? 0 : walk.iterator()->getLocalPort();
}

uint16_t CommThread::getUdpPort() {
  ReadLockGuard guard(udpInterfacesLock_);
  TList<UdpInterface*>::ConstIterator walk(udpInterfaces_);
  return walk.isDone() ? 0 : walk.iterator()->getLocalPort();
}
