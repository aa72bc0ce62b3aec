// The request targets of the running server: the HTTP page interface and the console interface.
#pragma once

#include "server/access/RequestDispatch.h"

// Page requests go to the HTTPInterface, console requests to the TechDirector.
class ServerTargets : public RequestTargets {
 public:
  // The process-wide targets; safe from any thread.
  static ServerTargets& instance();

  void handlePage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                  const HVNString& query, const HVNString& form, ExtensionAnswer& answer) override;
  void handleCommand(int32_t blockId, const unsigned char* data, uint32_t length,
                     ExtensionAnswer& answer) override;
  void queryEvents(ExtensionAnswer& answer) override;
};
