// TechDirector: a console command handed to its event's thread and the wait for the reply; the
// list of running events.
#include "server/access/TechDirector.h"

#include <memory>
#include <string>
#include <string_view>

#include "runtime/XmlDocument.h"
#include "server/access/EventListBuilder.h"
#include "server/access/TechDirectorCallback.h"
#include "server/access/UrlDecode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

namespace {

constexpr char kNoReplyDocument[] =
    "<td-error id=\"-4\" msg=\"Never heard back from the event logic\"/>";

// Gives back the registry's added reference however the command ends.
struct EventReleaser {
  void operator()(EventLogic* event) const { event->release(); }
};
using HeldEvent = std::unique_ptr<EventLogic, EventReleaser>;

HVNString missingEventDocument(int32_t blockId) {
  HVNString text;
  text.format("<td-error id=\"5\" msg=\"The requested event (%d) does not exist\"/>", blockId);
  return text;
}

// The parser's text is escaped and the command kept whole in CDATA, so the document is well
// formed whatever the operator posted.
HVNString unparsedCommandDocument(const AdvXMLParser::ParsingException& error,
                                  const HVNString& command) {
  HVNString start;
  start.format("<td-error id=\"6\" msg=\"Unable to parse XML: line %d, column %d, %s\">",
               error.getLine(), error.getColumn(),
               HVNString(error.getMessage()).escapeXml().c_str());
  std::string text(start.c_str(), start.length());
  AdvXMLParser::appendCData(text, std::string_view(command.c_str(), command.length()));
  text += "</td-error>";
  return HVNString(text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

TechDirector* TechDirector::instance() {
  static TechDirector director;
  return &director;
}

HVNString TechDirector::handleCommand(int32_t blockId, const unsigned char* data,
                                      uint32_t length) const {
  const HVNString command =
      firstFormValue(std::string_view(reinterpret_cast<const char*>(data), length));
  if (command.length() == 0) return command;
  std::unique_ptr<AdvXMLParser::Document> document;
  try {
    document = AdvXMLParser::Document::parse(command);
  } catch (const AdvXMLParser::ParsingException& error) {
    return unparsedCommandDocument(error, command);
  }
  const HeldEvent event(EventRegistry::retrieveRunningEvent(blockId));
  if (event == nullptr) return missingEventDocument(blockId);
  // The event holds its share until the command has run: a reply after the wait finds a
  // callback that still lives, and nobody reads it.
  auto callback = std::make_shared<TechDirectorCallback>();
  event->handleXmlMessage(std::move(document), callback);
  if (!callback->wait(replyWaitMs_)) return HVNString(kNoReplyDocument);
  return callback->getReply();
}

HVNString TechDirector::queryEvents() const {
  EventListBuilder builder;
  // Without a registry (a server without configuration) no event runs, and asking must not make
  // one. The host lets requests end before it shuts the server down, so a registry seen here
  // outlives the walk.
  if (EventRegistry* registry = EventRegistry::peekInstance()) registry->iterate(builder);
  return builder.toString();
}
