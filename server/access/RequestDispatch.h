// The extension's request dispatch: page and console paths to their interfaces, status and headers.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"

// What the web server handed over, borrowed for the call.
struct ExtensionRequest {
  HVNString path;
  HVNString query;
  uint32_t totalBytes = 0;      // the posted body's length
  uint32_t availableBytes = 0;  // the part of it that came with the request
  const unsigned char* data = nullptr;

  bool hasCompleteBody() const { return totalBytes != 0 && totalBytes == availableBytes; }
};

struct ExtensionAnswer {
  int status = 0;  // 0 means "200 OK"
  NoCaseHVNString contentType;
  NoCaseHVNString body;
};

// Where page and console requests go once their path has been parsed. Called on many request
// threads at once; implementations guard their own state.
class RequestTargets {
 public:
  RequestTargets() = default;
  RequestTargets(const RequestTargets&) = delete;
  RequestTargets& operator=(const RequestTargets&) = delete;
  virtual ~RequestTargets() = default;

  // A page request; form is the posted body when it came whole, else empty. A 404 status is
  // kept; the page interface's other results are answered "200 OK".
  virtual void handlePage(int32_t blockId, int32_t playtimeId, const NoCaseHVNString& page,
                          const HVNString& query, const HVNString& form,
                          ExtensionAnswer& answer) = 0;
  // A console command with the whole posted body.
  virtual void handleCommand(int32_t blockId, const unsigned char* data, uint32_t length,
                             ExtensionAnswer& answer) = 0;
  // The list of running events.
  virtual void queryEvents(ExtensionAnswer& answer) = 0;
};

// The answer to one request. Throws only what the targets throw.
ExtensionAnswer dispatchRequest(const ExtensionRequest& request, RequestTargets& targets);

// "200 OK" for status 0, "404" for 404, the code and its reason for the host's other answers.
const char* statusLine(int status);
// The header block: content type and the body's length in bytes.
HVNString headerText(const ExtensionAnswer& answer);
