// PlaytimeConfigDownloadHandler: a playtime configuration to its event.
#include "server/cluster/PlaytimeConfigDownloadHandler.h"

#include <memory>

#include "runtime/XmlDocument.h"
#include "server/engine/EventLogic.h"

// tryAddRef decides whether the event can still be used. When it fails, event_ stays null and the
// destructor has no reference to give back.
PlaytimeConfigDownloadHandler::PlaytimeConfigDownloadHandler(const HVNString& url,
                                                             MgmtNode* logNode, EventLogic* event)
    : ConfigDownloadHandler(url, logNode, "playtime config"),
      event_(event->tryAddRef() ? event : nullptr) {}

PlaytimeConfigDownloadHandler::~PlaytimeConfigDownloadHandler() {
  if (event_ != nullptr) event_->release();
}

void PlaytimeConfigDownloadHandler::onSuccess(Buffer& body) {
  // Owned from the first step, so each way out deletes the handler; the event's reference is
  // released only after handleXmlMessage has returned.
  std::unique_ptr<PlaytimeConfigDownloadHandler> self(this);
  std::unique_ptr<AdvXMLParser::Document> config = parse(body, "configuration");
  if (config != nullptr && event_ != nullptr) event_->handleXmlMessage(std::move(config), nullptr);
}
