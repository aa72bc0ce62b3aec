// CommThread: listeners, I/O workers with their batches, broadcasts, and the ordered stop.
#include "server/access/CommThread.h"

#include <atomic>
#include <mutex>

#include "platform/Threads.h"
#include "runtime/Trace.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"

namespace {

constexpr int32_t kMaxThreads = 10;
constexpr int32_t kThreadsPerProcessor = 2;

std::mutex instanceLock;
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
  delete singleton.exchange(nullptr);
}

CommThread::CommThread()
    : IoMgr(kMaxThreads, kThreadsPerProcessor),
      node_(
          Management::instance()->rootNode()->createChild("IP Communications", "commthread", "")) {}

CommThread::~CommThread() {
  stop();
  node_->destroy();
}

int CommThread::start() {
  sessionFactory_.initialize(this, this);
  const int result = Reactor::start();
  if (result != 0) return result;
  IoMgr::start();
  return 0;
}

bool CommThread::addInterface(const char* address, const char* redirectAddress, uint16_t port) {
  auto* listener = new ListeningEndpoint(&sessionFactory_, this, &socketPool_, kPoolSize);
  const bool listening = listener->bindAndListen(address, port, kPoolSize);
  if (listening) {
    addEndpoint(listener);
    listeners_.append(listener);
  } else {
    delete listener;
  }
  // UDP viewers have no interface yet: say so rather than let them believe they are heard.
  traceLog(std::string("CommThread::addInterface() - No UDP interface on ") + address + ":" +
               std::to_string(port) + " (redirect address " + redirectAddress +
               "): UDP client access is not part of this server yet",
           1);
  return listening;
}

void CommThread::broadcast(OVMessage* message, int32_t eventId) {
  const uint32_t started = platform::tickCount();
  sessionFactory_.broadcast(message, eventId);
  const uint32_t elapsed = platform::tickCount() - started;
  node_->log(2, "Message broadcast was completed in %d milliseconds.",
             static_cast<int32_t>(elapsed));
}

int CommThread::stop() {
  Reactor::stop();
  for (TList<ListeningEndpoint*>::Iterator walk(listeners_); !walk.isDone();) {
    ListeningEndpoint* listener = walk.iterator();
    walk.remove();
    delete listener;  // waits for its accepts to end
  }
  IoMgr::stop(IoMgr::kInfinite);
  sessionFactory_.shutdown();
  return 0;
}

void* CommThread::createThreadContext() { return new ProcessMessagesTask(); }

void CommThread::destroyThreadContext(void* threadContext) {
  delete static_cast<ProcessMessagesTask*>(threadContext);
}

uint16_t CommThread::getListeningPort() {
  TList<ListeningEndpoint*>::Iterator walk(listeners_);
  return walk.isDone() ? 0 : walk.iterator()->getLocalPort();
}
