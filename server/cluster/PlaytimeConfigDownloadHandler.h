// PlaytimeConfigDownloadHandler: the download of one playtime's configuration for its event.
#pragma once

#include "server/cluster/ConfigDownloadHandler.h"

class EventLogic;

// Made by the operator's playtime commands. Holds a reference on the event from construction to
// deletion, so that an event ending meanwhile is not deleted under it.
class PlaytimeConfigDownloadHandler final : public ConfigDownloadHandler {
 public:
  PlaytimeConfigDownloadHandler(const HVNString& url, MgmtNode* logNode, EventLogic* event);
  ~PlaytimeConfigDownloadHandler() override;

  // The "playtime" document goes to the event as a command without a reply; a body that is not
  // XML is logged. The handler deletes itself.
  void onSuccess(Buffer& body) override;

 private:
  EventLogic* event_;  // null when the event had ended already
};
