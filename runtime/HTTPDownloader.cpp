// HTTPDownloader: the single instance and starting each download on the reactor.
#include "runtime/HTTPDownloader.h"

#include "platform/SocketErrors.h"

namespace {

HTTPDownloader* theInstance = nullptr;

}  // namespace

HTTPDownloader::HTTPDownloader(Reactor* target, const HTTPClientSocket::Limits& limits)
    : ReactorProxy(target), limits_(limits) {}

void HTTPDownloader::createInstance(Reactor* target, const HTTPClientSocket::Limits& limits) {
  // A second call keeps the first instance, with its reactor and limits, and ignores the new
  // arguments.
  if (theInstance == nullptr) theInstance = new HTTPDownloader(target, limits);
}

HTTPDownloader* HTTPDownloader::instance() { return theInstance; }

void HTTPDownloader::destroyInstance() {
  delete theInstance;
  theInstance = nullptr;
}

int HTTPDownloader::download(DownloadHandler* handler, const HVNString& url) {
  auto* socket = new HTTPClientSocket(getReactor(), handler, url, limits_);
  // A refused socket has not been started, so no timer is pending and it can be deleted here
  // directly.
  if (socket->addToReactor(getReactor()) != 0) {
    delete socket;
    handler->onError(-platform::kOperationAborted);
    return -platform::kOperationAborted;
  }
  // From here the socket deletes itself after its report, even when start fails, so it must not be
  // deleted here.
  return socket->start();
}
