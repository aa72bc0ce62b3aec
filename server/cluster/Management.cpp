// Management: the singleton's life, the consoles and errors-log sinks, the command registry.
#include "server/cluster/Management.h"

#include <cstring>
#include <exception>
#include <string>

#include "runtime/ListeningSocket.h"
#include "runtime/NumberText.h"
#include "runtime/OVException.h"
#include "runtime/SystemTime.h"
#include "runtime/Trace.h"
#include "server/cluster/Command.h"
#include "server/cluster/ErrorsLogFile.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Monitor.h"

std::atomic<Management*> Management::instance_{nullptr};

Management* Management::create(const HVNString& serverName) {
  if (instance() != nullptr) {
    throw OVException("Management::create(): the management interface exists already");
  }
  auto* management = new Management(serverName);
  instance_.store(management, std::memory_order_release);
  return management;
}

void Management::destroy() {
  // Cleared only after the destructor: the end phase and the statistics deleted in it still
  // reach the reactor through instance().
  delete instance();
  instance_.store(nullptr, std::memory_order_release);
}

Management::Management(const HVNString& serverName)
    : root_(new MgmtNode(serverName, "server", "", nullptr)) {}

Management::~Management() {
  // Queued tree tasks must run or be cancelled while the root still exists. A reactor that never
  // ran would cancel them only in its own destructor, after this one; so it is started here just
  // to be closed through its end phase. Not handled: no thread to be had then, when ~Reactor
  // would cancel them after the root is gone.
  if (!everStarted_) Reactor::start();
  // No console may connect while the others are shut down with the reactor.
  if (consoleListener_ != nullptr) removeSocket(consoleListener_.get());
  stop();
  // The thread has ended: nothing writes records any more.
  if (errorsLogFile_ != nullptr) errorsLogFile_->close();
  ThreadLockGuard guard(cancelledWorkLock_);
  delete root_;
}

void Management::openErrorLog(std::unique_ptr<ErrorsLogFile> file, int32_t periodMs) {
  errorsLogFile_ = std::move(file);
  errorLog_ = errorsLogFile_.get();
  tearLogTask_.periodMs = periodMs;
  queueTask(&tearLogTask_);
}

void Management::TearLogTask::execute() {
  owner_->tearLog();
  SystemTime next = SystemTime::now();
  next.addMilliseconds(periodMs);
  owner_->scheduleTask(next, this);
}

void Management::tearLog() {
  assertOnManagementThread();
  if (errorsLogFile_ != nullptr) errorsLogFile_->tear();
}

int Management::listenForConsoles(const InetAddr& address, std::unique_ptr<SocketFactory> factory) {
  consoleFactory_ = std::move(factory);
  consoleListener_ = std::make_unique<ListeningSocket>(address, consoleFactory_.get());
  addSocket(consoleListener_.get());
  const int result = consoleListener_->listen(ListeningSocket::kBacklog);
  if (result < 0) {
    root_->log(0, "The management interface was unable to bind to IP \"%s\" and port %d",
               address.toString().c_str(), address.getPort());
  }
  return result;
}

uint16_t Management::getConsolePort() const {
  return consoleListener_ != nullptr ? consoleListener_->getAddress().getPort() : 0;
}

int Management::start() {
  everStarted_ = true;
  return Reactor::start();
}

void Management::handleMessage(AdvXMLParser::Element* document) {
  assertOnManagementThread();
  if (!(document->getName() == HVNString("exec-cmd"))) return;
  const int32_t commandId = atoiSaturating(document->getAttribute("cmd-id").c_str());
  if (commandId == 0) return;
  Command* command = findCommand(commandId);
  if (command == nullptr) return;
  // The null element stands for missing "args": it has no children, like an empty one.
  AdvXMLParser::Element* args = document->getElement("args");
  const auto report = [commandId](const char* what) {
    traceLog(std::string("Management::handleMessage() - Command ") + std::to_string(commandId) +
                 " failed: " + what,
             3);
  };
  try {
    command->execute(args);
  } catch (const OVException& error) {
    report(error.getMessage());
  } catch (const std::exception& error) {
    report(error.what());
  }
}

void Management::uninit() {
  std::lock_guard<std::mutex> guard(endPhaseMutex_);
  endPhaseDone_ = true;
  endPhaseOver_.notify_all();
}

void Management::runCancelled(const std::function<void()>& work) {
  if (!isReactorThread()) {
    std::unique_lock<std::mutex> guard(endPhaseMutex_);
    endPhaseOver_.wait(guard, [this] { return endPhaseDone_; });
  }
  ThreadLockGuard guard(cancelledWorkLock_);
  work();
}

void Management::addMonitor(Monitor* monitor) {
  assertOnManagementThread();
  monitors_.append(monitor);
}

void Management::removeMonitor(Monitor* monitor) {
  assertOnManagementThread();
  monitors_.remove(monitor);
}

void Management::setErrorLog(ErrorLog* errorLog) {
  assertOnManagementThread();
  errorLog_ = errorLog;
}

void Management::registerCommand(Command* command) {
  assertOnManagementThread();
  if (!commands_.contains(command->getCommandId())) {
    commands_.insert(command->getCommandId(), command);
  }
}

void Management::unregisterCommand(Command* command) {
  assertOnManagementThread();
  if (findCommand(command->getCommandId()) == command) commands_.remove(command->getCommandId());
}

Command* Management::findCommand(int32_t commandId) {
  assertOnManagementThread();
  return commands_.contains(commandId) ? commands_.lookup(commandId) : nullptr;
}

void Management::broadcast(const char* text) {
  assertOnManagementThread();
  const auto length = static_cast<uint32_t>(std::strlen(text));
  for (TList<Monitor*>::ConstIterator it(monitors_); !it.isDone(); it.Step()) {
    it.iterator()->sendText(text, length);
  }
}

void Management::broadcast(AdvXMLParser::Element* element) {
  HVNString text;
  element->write(text);
  broadcast(text.c_str());
}

void Management::logToErrorFile(AdvXMLParser::Element* record) {
  assertOnManagementThread();
  if (errorLog_ != nullptr) errorLog_->writeRecord(record);
}
