// The request targets of the running server.
#include "server/access/ServerTargets.h"

#include "server/access/TechDirector.h"

ServerTargets& ServerTargets::instance() {
  static ServerTargets targets;
  return targets;
}

void ServerTargets::handlePage(int32_t, int32_t, const NoCaseHVNString&, const HVNString&,
                               const HVNString&, ExtensionAnswer& answer) {
  answer.status = 501;
  answer.contentType = HVNString("text/plain");
  answer.body = HVNString("Error: this server does not serve pages yet\n");
}

void ServerTargets::handleCommand(int32_t blockId, const unsigned char* data, uint32_t length,
                                  ExtensionAnswer& answer) {
  answer.body = TechDirector::instance()->handleCommand(blockId, data, length);
}

void ServerTargets::queryEvents(ExtensionAnswer& answer) {
  answer.body = TechDirector::instance()->queryEvents();
}
