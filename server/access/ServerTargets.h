// The request targets of the running server: the HTTP page interface and the console interface.
#pragma once

#include "server/access/RequestDispatch.h"

// Console requests go to the TechDirector. The page interface is not part of this server yet,
// so page requests are answered "501 Not Implemented" with a text that says so, never with a
// made-up success.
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
