// Management: the management interface's reactor, owner of the management tree, the command
// registry and the way out to the consoles and the errors log.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/HVNString.h"
#include "runtime/InetAddr.h"
#include "runtime/Reactor.h"
#include "runtime/TList.h"
#include "runtime/TLookupList.h"
#include "runtime/Task.h"
#include "runtime/ThreadLock.h"
#include "runtime/XmlDocument.h"

class Command;
class ErrorsLogFile;
class ListeningSocket;
class MgmtNode;
class Monitor;
class SocketFactory;

// Where the level 0, 1 and 3 messages of MgmtNode::log go besides the consoles. The errors-log
// file implements it.
class ErrorLog {
 public:
  ErrorLog() = default;
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  virtual ~ErrorLog() = default;

  // Management thread, once per record in log order. record is the level element with its
  // "path"; valid for the call only.
  virtual void writeRecord(AdvXMLParser::Element* record) = 0;
};

// One per process. Every node, statistic and log task of the server runs on this reactor's
// thread, so the tree, the consoles list and the command registry need no lock.
//
// Thread contract: create, start, destroy at start-up and shut-down; instance and rootNode from
// any thread; everything else on the management thread only (checked in debug builds), or in a
// task that the closed reactor cancelled (see runCancelled).
class Management : public Reactor {
 public:
  // Start-up, before other threads use it: makes the singleton with a root node named serverName
  // (moniker "server"). Throws OVException when it exists already.
  static Management* create(const HVNString& serverName);
  // Null before create and after destroy.
  static Management* instance() { return instance_.load(std::memory_order_acquire); }
  // Shut-down, once no component uses the tree any more: stops the reactor, then deletes the
  // root node and the singleton.
  static void destroy();

  // Start-up, before start: the errors log that the level 0, 1 and 3 records go to. It is torn
  // every periodMs, the first time as soon as the thread runs, which opens its first file; at
  // shut-down it is closed and moved.
  void openErrorLog(std::unique_ptr<ErrorsLogFile> file, int32_t periodMs);
  // Start-up, before start: listens for consoles on address (backlog 10); the factory makes the
  // console of each connection. A failure is logged on the root node, and the tree and the
  // errors log work on without consoles. 0, or the negated socket error.
  int listenForConsoles(const InetAddr& address, std::unique_ptr<SocketFactory> factory);
  // The port consoles connect to (the bound one for port 0); 0 without a listener.
  uint16_t getConsolePort() const;

  int start() override;

  MgmtNode* rootNode() const { return root_; }

  // A console's document: "exec-cmd" runs the command of its "cmd-id" with its "args" (an empty
  // element when it has none); "ack" and anything else do nothing. An id that is not registered
  // does nothing, and a command that throws is only traced: a console never learns the outcome
  // from a reply, only from the "msg" and "update" documents the command causes.
  void handleMessage(AdvXMLParser::Element* document);
  // Closes the errors log (footer, moved to its directory) and opens the next one.
  void tearLog();

  // The consoles that receive broadcasts, in the order they were added. Absent on removal:
  // OVException "TList::remove(): value does not exist".
  void addMonitor(Monitor* monitor);
  void removeMonitor(Monitor* monitor);
  // The errors log; null detaches it.
  void setErrorLog(ErrorLog* errorLog);

  // The commands a console can execute by id. Registering a registered id changes nothing;
  // unregistering removes the entry only when it is this command's.
  void registerCommand(Command* command);
  void unregisterCommand(Command* command);
  // Null when the id is not registered.
  Command* findCommand(int32_t commandId);

  // Sends the text to every console in list order; with no console attached it goes nowhere.
  void broadcast(const char* text);
  // Sends the element as the XML writer writes it alone (so the text begins with a line feed).
  void broadcast(AdvXMLParser::Element* element);
  // Sends an "update" document whose one child, named childName, `describe` fills.
  template <typename Describe>
  void broadcastUpdate(AdvXMLParser::TextArg childName, Describe&& describe) {
    AdvXMLParser::Document update("update");
    describe(update.getRoot()->addElement(childName));
    broadcast(update.getRoot());
  }
  // Hands the record to the errors log; with none attached it goes nowhere.
  void logToErrorFile(AdvXMLParser::Element* record);

  // The tree may be touched on the management thread, or by a cancelled task in runCancelled.
  void assertOnManagementThread() const {
    assert(isReactorThread() || cancelledWorkLock_.isHeldByCaller());
  }

  // Runs the tree work of a task that the closed reactor cancelled. The reactor's end phase
  // cancels leftovers on its thread while other threads may meet the closed reactor and have
  // their tasks cancelled at once on their own threads: those wait until the end phase is over,
  // and all such work runs one at a time, so the tree is never touched by two threads at once.
  void runCancelled(const std::function<void()>& work);

 protected:
  // End of the end phase, on the reactor's thread.
  void uninit() override;

 private:
  explicit Management(const HVNString& serverName);
  ~Management() override;

  // Tears the errors log and schedules itself again one period later; lives in Management.
  class TearLogTask : public Task {
   public:
    explicit TearLogTask(Management* owner) : owner_(owner) {}
    void execute() override;
    void cancel() override {}
    int32_t periodMs = 0;

   private:
    Management* owner_;
  };

  static std::atomic<Management*> instance_;  // written only at start-up and shut-down

  TList<Monitor*> monitors_;
  TLookupList<int32_t, Command*> commands_;
  MgmtNode* root_;
  ErrorLog* errorLog_ = nullptr;
  std::unique_ptr<ErrorsLogFile> errorsLogFile_;
  TearLogTask tearLogTask_{this};
  std::unique_ptr<SocketFactory> consoleFactory_;
  std::unique_ptr<ListeningSocket> consoleListener_;
  bool everStarted_ = false;  // start-up and shut-down thread only

  ThreadLock cancelledWorkLock_;
  std::mutex endPhaseMutex_;
  std::condition_variable endPhaseOver_;
  bool endPhaseDone_ = false;  // guarded by endPhaseMutex_
};
