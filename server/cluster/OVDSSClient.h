// OVDSSClient: one subscriber's TLS link to the content subscription service.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/SSLConnectedSocket.h"

class MgmtNode;
class OVDSS;
class OVDSSHandle;

// Each frame, both ways, is one document's text. After the handshake (a client certificate from
// the configured authority) the client is sent the blocks its certificate's common name may
// follow; it subscribes to one and then receives every item the block publishes. The link
// deletes itself when it ends, and ends at the latest with the service or the coordination
// thread.
//
// Coordination thread only.
class OVDSSClient final : public SSLConnectedSocket {
 public:
  // A subscriber sends one small "register-client" document.
  static constexpr int32_t kMaxIncomingFrame = 64 * 1024;
  // What may wait for a subscriber that does not read; past it the subscriber is dropped, so
  // that it holds neither the coordination thread nor memory.
  static constexpr int64_t kMaxBacklog = 16 * 1024 * 1024;

  // Takes over an accepted socket and adds itself to the service's reactor.
  OVDSSClient(int handle, const InetAddr& peer, SSLContext* context, OVDSS* service);

  // Subscribed to the handle: it logs on `node` from now on, its own node under it (kept when
  // it is there already).
  void attach(OVDSSHandle* handle, MgmtNode* node);
  // One published item; a send that fails, or a subscriber that does not read, drops the link.
  void publish(const HVNString& text, int32_t type, int32_t id);
  // The block has ended: unsubscribed, and the connection shut down.
  void detachFromHandle();
  // The service ends: the link goes at once.
  void detachFromService();

  const HVNString& getCommonName() const { return commonName_; }

  void onReady() override;
  void onMessage(const char* payload, int32_t length) override;
  void onError(int code) override;
  void onReactorShutdown() override;

 private:
  // Only through the link's own end.
  ~OVDSSClient() override;

  void send(const HVNString& text);
  // Ends the connection from wherever it is used: the reactor then sees it end.
  void drop(const char* why);
  void logError(int code);

  OVDSS* service_;  // null once the service has ended
  OVDSSHandle* handle_ = nullptr;
  MgmtNode* node_ = nullptr;  // its own
  MgmtNode* logNode_;         // the service's node, then its block's
  HVNString commonName_;
  bool dropped_ = false;
};
