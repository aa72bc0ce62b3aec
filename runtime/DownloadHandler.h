// DownloadHandler: what receives the result of one download.
#pragma once

#include "runtime/Buffer.h"
#include "runtime/Task.h"

// A task (usually queued on the downloader's reactor, whose execute starts the download) that
// gets exactly one result per download, on the downloader's reactor thread. After it the
// handler is its own again: it may retry or delete itself.
class DownloadHandler : public Task {
 public:
  // The body, followed by one NUL byte (counted in its size). The buffer belongs to the
  // download and is freed when the call returns: copy or parse it here.
  virtual void onSuccess(Buffer& body) = 0;
  // An HTTP status outside 200-299, or a negative code: the negated Windows Sockets error of
  // the connection (-10061 refused, -10060 no progress for the time-out, -10054 reset, -10040
  // response over the cap, -995 the reactor ended), or -1 for a URL, status line or body that
  // cannot be used.
  virtual void onError(int code) = 0;
};
