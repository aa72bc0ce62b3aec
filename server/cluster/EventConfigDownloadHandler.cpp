// EventConfigDownloadHandler: a block configuration to the registry or to the scheduler.
#include "server/cluster/EventConfigDownloadHandler.h"

#include <memory>

#include "runtime/XmlDocument.h"
#include "server/cluster/Scheduler.h"
#include "server/engine/EventRegistry.h"

// Passes one block's downloaded configuration on by start mode: to the event registry when
// startNow_ is set, otherwise to the scheduler under its block id. The log and slave flags are
// used only on the registry path.
EventConfigDownloadHandler::EventConfigDownloadHandler(const HVNString& blockId,
                                                       const HVNString& url, MgmtNode* logNode,
                                                       bool startNow, bool shipLogs, bool useSlaves)
    : ConfigDownloadHandler(url, logNode, "event config"),
      blockId_(blockId),
      startNow_(startNow),
      shipLogs_(shipLogs),
      useSlaves_(useSlaves) {}

void EventConfigDownloadHandler::onSuccess(Buffer& body) {
  // Taking ownership first means that each return below deletes the handler, including the one
  // after a body that does not parse.
  std::unique_ptr<EventConfigDownloadHandler> self(this);
  std::unique_ptr<AdvXMLParser::Document> config = parse(body, "configuration");
  if (config == nullptr) return;
  if (!startNow_) {
    Scheduler::instance()->onBlockConfig(blockId_, std::move(config));
    return;
  }
  // None once shut-down has begun; a refused configuration is dropped here.
  if (EventRegistry* registry = EventRegistry::peekInstance()) {
    registry->createEvent(config, true, shipLogs_, useSlaves_);
  }
}
