// What the viewer benchmarks share on the server side: the server as it starts up with one
// running block, broadcasts through that block's event, and the monotonic clock that the server
// and the client processes read alike.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "messaging/OVMessage.h"
#include "platform/JsEngine.h"
#include "platform/Registry.h"
#include "runtime/Task.h"
#include "runtime/XmlDocument.h"
#include "server/access/ClientAccess.h"
#include "server/access/CommThread.h"
#include "server/cluster/Management.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

namespace bench {

constexpr int32_t kBlockId = 42;

// The same clock in every process, so that a client measures a delay from a time it is sent.
inline int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A trigger with a fixed text, as a content item would give.
class BenchTrigger : public OVMessage {
 public:
  explicit BenchTrigger(std::string text) : OVMessage(kEventTrigger), text_(std::move(text)) {}
  HVNString toATVEFTrigger() override { return HVNString(text_.c_str()); }
  OVMessage* clone() const override { return cloneAs(*this); }

 private:
  std::string text_;
};

// The server's resident set.
inline int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The server as it starts up, with one running block and the communication interface (TCP
// listener and UDP interface on one port) on a free port of 127.0.0.1.
class BenchServer {
 public:
  explicit BenchServer(const std::string& directory) : configPath_(directory + "/server.xml") {
    std::ofstream(configPath_) << "<c server-id='2' server-name='bench'/>";
    platform::Registry::setServerConfigPath(configPath_);
    ServerConfig::getInstance();
    platform::initializeScriptEngine();
    Management::create("bench")->start();
    auto document = AdvXMLParser::Document::parse(HVNString(kBlock));
    event_ = EventRegistry::getInstance()->createEvent(document, true, false, false);
    CommThread* comm = CommThread::instance();
    if (!comm->create() || comm->start() != 0 || !comm->addInterface("127.0.0.1", "127.0.0.1", 0)) {
      std::fprintf(stderr, "the communication thread did not start\n");
      std::exit(1);
    }
  }
  ~BenchServer() {
    EventRegistry::release();
    ClientAccess::stop();
    Management::destroy();
    ServerConfig::release();
    platform::shutdownScriptEngine();
    std::remove(configPath_.c_str());
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  uint16_t port() { return CommThread::instance()->getListeningPort(); }
  int32_t tcpSessions() { return CommThread::instance()->getSessionFactory().countSessions(); }
  // Sends the message, owned from here on, to every viewer of the block: the whole path from
  // the start of a broadcast on the event's thread.
  void broadcast(OVMessage* message) { event_->queueTask(new BroadcastTask(event_, message)); }

 private:
  static constexpr char kBlock[] =
      "<block block-id='42' block-name='Bench' load-update-interval='60000'>"
      "<loginresponse>welcome</loginresponse><playtimes><playtime playtime-id='1' event-id='2' "
      "playtime-name='Only'/></playtimes></block>";

  class BroadcastTask : public Task {
   public:
    BroadcastTask(EventLogic* event, OVMessage* message) : event_(event), message_(message) {}
    void execute() override {
      event_->broadcastMessage(message_);
      cancel();
    }
    void cancel() override {
      message_->release();
      delete this;
    }

   private:
    EventLogic* event_;
    OVMessage* message_;
  };

  std::string configPath_;
  EventLogic* event_ = nullptr;
};

}  // namespace bench
