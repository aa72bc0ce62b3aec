// The request targets of the running server.
#include "server/access/ServerTargets.h"

#include "messaging/FieldList.h"
#include "server/access/HTTPInterface.h"
#include "server/access/TechDirector.h"
#include "server/access/UrlDecode.h"

// These methods connect the parsed requests to the page and console singletons, and hold no data
// of their own. The one instance is built on first use, which C++ makes safe when several threads
// arrive together.
ServerTargets& ServerTargets::instance() {
  static ServerTargets targets;
  return targets;
}

void ServerTargets::handlePage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                               const HVNString& query, const HVNString& form,
                               ExtensionAnswer& answer) {
  // The query string first: its fields win over posted ones of the same name.
  FieldList parameters;
  // Both calls fill the same list, so their order decides which duplicate wins.
  parseParameters(std::string_view(query.c_str(), query.length()), parameters);
  parseParameters(std::string_view(form.c_str(), form.length()), parameters);
  const int result = HTTPInterface::instance()->handleRequest(blockId, playtimeId, page, parameters,
                                                              answer.body, answer.contentType);
  // Results other than 404 become 0, because statusLine would answer a raw 200 with "500 Internal
  // Server Error".
  answer.status = result == 404 ? 404 : 0;
}

void ServerTargets::handleCommand(int32_t blockId, const unsigned char* data, uint32_t length,
                                  ExtensionAnswer& answer) {
  // Only the body is set; dispatchCommand has already chosen the XML content type.
  answer.body = TechDirector::instance()->handleCommand(blockId, data, length);
}

void ServerTargets::queryEvents(ExtensionAnswer& answer) {
  answer.body = TechDirector::instance()->queryEvents();
}
