// HTTPClientSocket: one HTTP/1.0 GET on the downloader's reactor, from the connect to the result.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Buffer.h"
#include "runtime/ClientSocket.h"
#include "runtime/DownloadHandler.h"
#include "runtime/DownloadUrl.h"
#include "runtime/Reactor.h"
#include "runtime/SystemTime.h"
#include "runtime/Task.h"

// connect -> send "GET <path> HTTP/1.0\r\n\r\n" -> collect the response until the server
// closes -> evaluate it -> exactly one result to the handler -> the object deletes itself. Every
// way out reports: a failed start, a refused or reset connection, a read error, a response over
// the cap, no progress within the time-out, the reactor's end. No keep-alive, no redirects.
//
// Threads: everything, start included, on the reactor's thread; results never come from inside
// start (a failed start reports from the reactor's loop).
class HTTPClientSocket : public ClientSocket {
 public:
  struct Limits {
    // No connect completion and no byte received for this long ends the download with -10060.
    int32_t noProgressTimeoutMs = 60000;
    // The largest response kept, header included; a larger one ends the download with -10040.
    uint32_t maxResponseBytes = 64u * 1024 * 1024;
  };

  static constexpr uint32_t kReadChunk = 1024;

  // The handler is not owned. The socket must be added to `reactor` before start.
  HTTPClientSocket(Reactor* reactor, DownloadHandler* handler, const HVNString& url,
                   const Limits& limits);
  ~HTTPClientSocket() override;

  // Starts connecting: 0 when under way, -1 for a URL that cannot be used, else the negated
  // error of the connect. A non-zero result is reported to the handler as well, from the loop.
  int start();

  void onReactorShutdown() override;
  void onConnected() override;
  // Collects what has arrived; the end of the response comes as onClose(true).
  void onReadable() override;
  // Graceful: the response is evaluated and reported. Otherwise the server reset the
  // connection (-10054). Either way the object deletes itself.
  void onClose(bool graceful) override;
  // Reports the code and deletes the object.
  void onError(int code) override;

 private:
  // Fires when the time-out may have passed, or at once to report a failed start.
  class ProgressTimer : public Task {
   public:
    explicit ProgressTimer(HTTPClientSocket* socket) : socket_(socket) {}
    void execute() override;
    void cancel() override;

   private:
    HTTPClientSocket* socket_;
  };

  void checkProgress();
  void schedule(const SystemTime& when);
  // The two ends of every download: one report, then the object is gone.
  void succeed();
  void fail(int code);

  Reactor* reactor_;
  DownloadHandler* handler_;
  std::unique_ptr<Buffer> body_;  // the response as received
  DownloadUrl url_;
  Limits limits_;
  SystemTime lastProgress_;
  int startError_ = 0;  // a failed start, reported by the timer
  ProgressTimer timer_{this};
  bool timerScheduled_ = false;
};
