// MonitorSocket: one management console's TLS link.
#pragma once

#include <cstdint>

#include "runtime/SSLConnectedSocket.h"
#include "server/cluster/Monitor.h"

class Management;

// Each frame, both ways, is one document's text followed by a NUL that the length counts. Once
// its handshake (with a client certificate from the configured authority) has completed, the
// console joins the broadcast list and gets the dump of the whole tree, then every change. Its
// documents go to Management::handleMessage. The link deletes itself when it ends, and goes at
// the latest with the management thread.
//
// Management thread only, like the tree it shows.
class MonitorSocket final : public SSLConnectedSocket, public Monitor {
 public:
  // A console sends "exec-cmd" and "ack" documents of a few hundred bytes.
  static constexpr int32_t kMaxIncomingFrame = 1024 * 1024;
  // What may wait for a console that does not read; past it the console is dropped, so that it
  // holds neither the management thread nor memory. A dump of a large tree fits many times.
  static constexpr int64_t kMaxBacklog = 16 * 1024 * 1024;

  // Takes over an accepted socket and adds itself to the management reactor.
  MonitorSocket(int handle, const InetAddr& peer, SSLContext* context, Management* management);

  void onReady() override;
  void onMessage(const char* payload, int32_t length) override;
  void onError(int code) override;
  bool onSecureClose(bool shutdownComplete) override;
  void onReactorShutdown() override;

  void sendText(const char* text, uint32_t length) override;

 private:
  // Only through the link's own end.
  ~MonitorSocket() override;

  // Ends the link from inside a broadcast, where the console may not leave the list at once:
  // the reactor then sees the connection end and the link deletes itself.
  void drop(const char* why);

  Management* management_;
  bool registered_ = false;
  bool dropped_ = false;
};
