// The request targets of the running server.
#include "server/access/ServerTargets.h"

namespace {

void notImplemented(ExtensionAnswer& answer, const char* text) {
  answer.status = 501;
  answer.contentType = HVNString("text/plain");
  answer.body = HVNString(text);
}

}  // namespace

ServerTargets& ServerTargets::instance() {
  static ServerTargets targets;
  return targets;
}

void ServerTargets::handlePage(int32_t, int32_t, const NoCaseHVNString&, const HVNString&,
                               const HVNString&, ExtensionAnswer& answer) {
  notImplemented(answer, "Error: this server does not serve pages yet\n");
}

void ServerTargets::handleCommand(int32_t, const unsigned char*, uint32_t,
                                  ExtensionAnswer& answer) {
  notImplemented(answer, "Error: this server does not take console commands yet\n");
}

void ServerTargets::queryEvents(ExtensionAnswer& answer) {
  notImplemented(answer, "Error: this server does not list its events to consoles yet\n");
}
