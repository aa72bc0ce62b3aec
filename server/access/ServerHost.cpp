// ServerHost: the server's start-up and shut-down.
#include "server/access/ServerHost.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/JsEngine.h"
#include "platform/MailTransport.h"
#include "platform/Registry.h"
#include "runtime/FaultHandler.h"
#include "runtime/HTTPDownloader.h"
#include "runtime/Trace.h"
#include "server/access/ClientAccess.h"
#include "server/access/HTTPInterface.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/ErrorsLogFile.h"
#include "server/cluster/Management.h"
#include "server/cluster/MonitorFactory.h"
#include "server/cluster/Scheduler.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/Mailer.h"
#include "server/engine/ServerConfig.h"

namespace {

// The host's settings go first: the trace directory before any thread traces, the registry
// value before the configuration is read.
void applyHostSettings(const HTTP_FILTER_VERSION& version) {
  if (version.traceDirectory != nullptr && version.traceDirectory[0] != '\0') {
    setTraceDirectory(version.traceDirectory);
  }
  if (version.serverConfigPath != nullptr && version.serverConfigPath[0] != '\0') {
    platform::Registry::setServerConfigPath(version.serverConfigPath);
  }
  if (version.smtpRelay != nullptr && version.smtpRelay[0] != '\0') {
    platform::setDefaultMailRelay(version.smtpRelay);
  }
}

}  // namespace

void ServerHost::startUp(HTTP_FILTER_VERSION* version) {
  std::printf("You are running the Vessik server, built %s, %s\n", __DATE__, __TIME__);
  std::fflush(stdout);

  std::snprintf(version->lpszFilterDesc, sizeof(version->lpszFilterDesc), "%s", kDescription);
  version->dwFilterVersion = kVersion;
  version->dwFlags = 0;  // no notifications
  applyHostSettings(*version);
  installFaultHandler();

  ServerConfig* config = ServerConfig::getInstance();
  if (config == nullptr) return;

  // The engine must start before any thread that runs scripts, and the first event thread is
  // made by the registry below.
  if (!platform::initializeScriptEngine()) {
    traceLog("The script engine could not start: event scripts will not run", 3);
  }
  Management* management = Management::create(config->getServerName());
  management->openErrorLog(std::make_unique<ErrorsLogFile>(ErrorsLogFile::Settings::from(*config)),
                           config->getTearLogInterval());
  management->listenForConsoles(config->getManagementInterface(),
                                std::make_unique<MonitorFactory>(*config, management));
  management->start();
  EventRegistry* registry = EventRegistry::getInstance();
  Mailer::getInstance()->start();
  // Downloads run on the registry's thread.
  HTTPDownloader::createInstance(registry);
  Scheduler::createInstance(registry);
  CoordinationClient* coordination = CoordinationClient::instance();
  if (coordination->listen() < 0) {
    std::printf("Unable to bind to the coordination port\n");
    std::fflush(stdout);
  }
  coordination->start();
  ClientAccess::start(config->getCommunicationInterface(), config->getRedirectAddress());
}

void ServerHost::shutDown() {
  if (ServerConfig::getInstance() == nullptr) return;
  // release stops the registry's thread itself, after queueing the frees of the events.
  EventRegistry::release();
  // The events have torn their users' sessions down; the rest of the page interface goes.
  HTTPInterface::destroy();
  // The registry's end cancelled the scheduler's tasks and downloads; its node goes here.
  Scheduler::destroy();
  // The downloader's reactor has ended with the registry; only the entry point is left.
  HTTPDownloader::destroyInstance();
  // After the events, which queue mail; before the management tree, which shows its node. The
  // release stops the mailer's thread.
  Mailer::release();
  ClientAccess::stop();
  // After the sessions: an event they held to the end lets go of its links on this thread.
  CoordinationClient::destroy();
  Management::destroy();
  ServerConfig::release();
  // Every script thread has been joined by now.
  platform::shutdownScriptEngine();
}
