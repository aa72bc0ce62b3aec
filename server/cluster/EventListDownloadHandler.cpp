// EventListDownloadHandler: the list to the scheduler, and the console lines of each result.
#include "server/cluster/EventListDownloadHandler.h"

#include <cstdio>
#include <memory>

#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Scheduler.h"

EventListDownloadHandler::EventListDownloadHandler(Scheduler* scheduler, const HVNString& url,
                                                   MgmtNode* logNode)
    : ConfigDownloadHandler(url, logNode, "event list"), scheduler_(scheduler) {}

void EventListDownloadHandler::onSuccess(Buffer& body) {
  std::unique_ptr<EventListDownloadHandler> self(this);
  // A developer's note, every refresh: the trace's, not the operator's terminal.
  traceLog("Received the EventList", 2);
  if (std::unique_ptr<AdvXMLParser::Document> list = parse(body, "the event list")) {
    scheduler_->onEventList(*list);
  }
}

void EventListDownloadHandler::onError(int code) {
  if (!onLastAttempt()) std::printf("ERROR in download! Requeuing...\n");
  std::printf("Received error %d while downloading EventList\n", code);
  std::fflush(stdout);
  // Last: the base queues the handler again or deletes it.
  ConfigDownloadHandler::onError(code);
}
