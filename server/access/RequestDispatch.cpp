// The extension's request dispatch.
#include "server/access/RequestDispatch.h"

#include <strings.h>

#include "server/access/PathParsers.h"

namespace {

constexpr const char* kXml = "text/xml";
// The dispatch's own 404 texts name the path as it came: plain text, never read as markup.
constexpr const char* kPlainText = "text/plain";

bool endsWith(const HVNString& path, const char* suffix) {
  constexpr uint32_t kLength = 4;
  // The length test comes first, since a shorter path would put the pointer before the start of
  // the string.
  return path.length() >= kLength &&
         strncasecmp(path.c_str() + path.length() - kLength, suffix, kLength) == 0;
}

void notFound(ExtensionAnswer& answer, const char* reason, const HVNString& path) {
  answer.status = 404;
  answer.contentType = HVNString(kPlainText);
  answer.body.format("Error: Improperly formatted page name: %s\n%s", path.c_str(), reason);
}

void dispatchPage(const ExtensionRequest& request, RequestTargets& targets,
                  ExtensionAnswer& answer) {
  const HVNString& path = request.path;
  const int32_t blockId = parseShowId(path);
  if (blockId == 0) {
    notFound(answer, "The first directory name must be a valid show ID", path);
    return;
  }
  const int32_t playtimeId = parsePlaytimeId(path);
  if (playtimeId == 0) {
    notFound(answer, "The second directory name must be a valid playtime ID", path);
    return;
  }
  const NoCaseHVNString page = getPathSegment(path, 2);
  if (page.length() == 0) {
    notFound(answer, "Unable to parse the requested page from the specified URL", path);
    return;
  }
  HVNString form("");
  // A partly received body is not an error for a page: form stays empty and the page is still
  // served.
  if (request.hasCompleteBody()) {
    form = HVNString(reinterpret_cast<const char*>(request.data),
                     static_cast<int>(request.availableBytes));
  }
  targets.handlePage(blockId, playtimeId, page, request.query, form, answer);
}

void dispatchCommand(const ExtensionRequest& request, RequestTargets& targets,
                     ExtensionAnswer& answer) {
  answer.contentType = HVNString(kXml);
  const int32_t blockId = parseShowId(request.path);
  // A command without a show ID is addressed to the server as a whole: "/QueryEvents.tdi" fails at
  // "Q", gives 0, and segment 0 is then the command's name. The errors below leave status at 0, so
  // the console gets them as XML under "200 OK".
  if (blockId == 0) {
    const NoCaseHVNString name = getPathSegment(request.path, 0);
    if (name == HVNString("QueryEvents")) {
      targets.queryEvents(answer);
    } else {
      // The name comes from the URL: escaped, so it cannot add markup to the document.
      answer.body.format("<td-error id=\"-3\" msg=\"Unknown TechDirector command: %s\"/>",
                         name.escapeXml().c_str());
    }
  } else if (request.hasCompleteBody()) {
    targets.handleCommand(blockId, request.data, request.availableBytes, answer);
  } else if (request.totalBytes == 0) {
    answer.body = HVNString(
        "<td-error id=\"-1\" msg=\"This appears to be a TechDirector commands, but no data was "
        "posted\"/>");
  } else {
    // Reached when the posted length and the received part differ, for example 60000 bytes
    // announced and 49152 available.
    answer.body = HVNString(
        "<td-error id=\"-2\" msg=\"Too much data was posted.  The TechDirector craps out at 48k "
        "of posted data\"/>");
  }
}

}  // namespace

ExtensionAnswer dispatchRequest(const ExtensionRequest& request, RequestTargets& targets) {
  ExtensionAnswer answer;
  answer.contentType = HVNString("");
  answer.body = HVNString("");
  if (endsWith(request.path, ".hvn")) {
    dispatchPage(request, targets, answer);
  } else if (endsWith(request.path, ".tdi")) {
    dispatchCommand(request, targets, answer);
  } else {
    notFound(answer, "The requested file does not end in .hvn or .tdi", request.path);
  }
  return answer;
}

const char* statusLine(int status) {
  switch (status) {
    case 0:
      return "200 OK";
    case 404:
      return "404";
    // A plain 200 would land here too, so success has to be reported as 0.
    default:
      return "500 Internal Server Error";
  }
}

HVNString headerText(const ExtensionAnswer& answer) {
  HVNString header;
  // The empty line after the second header ends the block, so the body can follow directly.
  header.format("Content-type: %s\r\nContent-Length: %u\r\n\r\n", answer.contentType.c_str(),
                answer.body.length());
  return header;
}
