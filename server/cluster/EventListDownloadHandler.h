// EventListDownloadHandler: the download of this server's event list.
#pragma once

#include "server/cluster/ConfigDownloadHandler.h"

class Scheduler;

// Hands the downloaded list to the scheduler. Every result also goes to standard output.
class EventListDownloadHandler final : public ConfigDownloadHandler {
 public:
  EventListDownloadHandler(Scheduler* scheduler, const HVNString& url, MgmtNode* logNode);

  // The scheduler reconciles its pending blocks with the list; a body that is not XML is logged
  // and leaves them as they are. The handler deletes itself.
  void onSuccess(Buffer& body) override;
  void onError(int code) override;

 private:
  Scheduler* scheduler_;
};
