// ConfigDownloadHandler: the download of one configuration document, in at most three attempts.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Buffer.h"
#include "runtime/DownloadHandler.h"
#include "runtime/HVNString.h"

namespace AdvXMLParser {
class Document;
}  // namespace AdvXMLParser

class MgmtNode;

// The base of the event-list, block and playtime downloads. Queued on the downloader's reactor,
// it runs there with all its results. Between attempts and after the last one it belongs to
// itself: each result ends in a new attempt or in the handler's deletion.
class ConfigDownloadHandler : public DownloadHandler {
 public:
  static constexpr int32_t kAttempts = 3;

  ~ConfigDownloadHandler() override;

  // Starts the download.
  void execute() override;
  // Queued on a reactor that has closed: no result will come, so the handler goes.
  void cancel() override;
  // Tries again at once while attempts are left; after the last one logs the failure at level 0
  // on the log node ("Unable to download <kind> from <url>.  Error code = <code>.") and deletes
  // the handler.
  void onError(int code) override;

 protected:
  // kind names the document in the failure line ("event list", "event config"). The handler
  // holds a reference on the log node for its whole life.
  ConfigDownloadHandler(const HVNString& url, MgmtNode* logNode, const char* kind);

  // The body as a document, or null when it is not well-formed XML: that is logged at level 0 on
  // the log node as malformed XML in `where`, with the parser's line, column and text.
  std::unique_ptr<AdvXMLParser::Document> parse(const Buffer& body, const char* where) const;
  // True when a failure now would be the last attempt's.
  bool onLastAttempt() const { return attempts_ + 1 >= kAttempts; }
  MgmtNode* logNode() const { return logNode_; }

 private:
  HVNString url_;
  int32_t attempts_ = 0;  // the failed ones
  MgmtNode* logNode_;
  const char* kind_;
};
