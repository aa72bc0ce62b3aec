// ConfigDownloadHandler: starting, retrying and reporting a configuration download.
#include "server/cluster/ConfigDownloadHandler.h"

#include "runtime/HTTPDownloader.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/MgmtNode.h"

ConfigDownloadHandler::ConfigDownloadHandler(const HVNString& url, MgmtNode* logNode,
                                             const char* kind)
    : url_(url), logNode_(logNode), kind_(kind) {
  // Attempts can outlast the component whose node this is: the node stays until the handler goes.
  logNode_->addRef();
}

ConfigDownloadHandler::~ConfigDownloadHandler() { logNode_->releaseReference(); }

void ConfigDownloadHandler::execute() { HTTPDownloader::instance()->download(this, url_); }

void ConfigDownloadHandler::cancel() { delete this; }

void ConfigDownloadHandler::onError(int code) {
  if (++attempts_ < kAttempts) {
    // The last use of this object: on a closed reactor the queue cancels it at once.
    HTTPDownloader::instance()->queue(this);
    return;
  }
  logNode_->log(0, "Unable to download %s from %s.  Error code = %d.", kind_, url_.c_str(), code);
  delete this;
}

std::unique_ptr<AdvXMLParser::Document> ConfigDownloadHandler::parse(const Buffer& body,
                                                                     const char* where) const {
  try {
    return AdvXMLParser::Document::parse(body.at(0), body.size());
  } catch (const AdvXMLParser::ParsingException& e) {
    logNode_->log(0, "Malformatted XML in %s at line %d, column %d.  %s.", where, e.getLine(),
                  e.getColumn(), e.getMessage());
  }
  return nullptr;
}
