// EventConfigDownloadHandler: the download of one block's configuration.
#pragma once

#include "server/cluster/ConfigDownloadHandler.h"

// Made by the scheduler, which schedules the configuration at its start time, and by the
// operator's load command, which starts it at once (start-now) whatever its start time.
class EventConfigDownloadHandler final : public ConfigDownloadHandler {
 public:
  EventConfigDownloadHandler(const HVNString& blockId, const HVNString& url, MgmtNode* logNode,
                             bool startNow, bool shipLogs, bool useSlaves);

  // Start-now: the event registry starts the block as a master event. Otherwise the scheduler
  // schedules it. A body that is not XML is logged. The handler deletes itself.
  void onSuccess(Buffer& body) override;

 private:
  HVNString blockId_;
  bool startNow_;
  bool shipLogs_;
  bool useSlaves_;
};
