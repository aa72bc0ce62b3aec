// HTTPDownloader: the process-wide entry point of downloads, on the event registry's reactor.
#pragma once

#include "runtime/DownloadHandler.h"
#include "runtime/HTTPClientSocket.h"
#include "runtime/HVNString.h"
#include "runtime/Reactor.h"

// Hands downloads to one reactor, where each runs as an HTTPClientSocket and reports to its
// handler exactly once.
class HTTPDownloader : public ReactorProxy {
 public:
  explicit HTTPDownloader(Reactor* target,
                          const HTTPClientSocket::Limits& limits = HTTPClientSocket::Limits());

  // The process's downloader, made during start-up (before other threads use it) on the
  // reactor whose thread runs the downloads; instance is null before and after. Tests pass
  // shorter limits.
  static void createInstance(Reactor* target,
                             const HTTPClientSocket::Limits& limits = HTTPClientSocket::Limits());
  static HTTPDownloader* instance();
  static void destroyInstance();

  // Queues a handler (or any task) on the reactor; safe from any thread.
  void queue(Task* task) { queueTask(task); }
  // On the reactor's thread (a handler's execute): starts the download of `url` for `handler`.
  // The result of HTTPClientSocket::start, or -995 when the reactor has ended (reported to the
  // handler at once, since no loop is left to do it). The handler's result never comes from
  // inside this call otherwise.
  int download(DownloadHandler* handler, const HVNString& url);

 private:
  HTTPClientSocket::Limits limits_;
};
