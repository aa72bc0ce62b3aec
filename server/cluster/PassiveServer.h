// PassiveServer: one passive server's TLS link; once registered with a running master block, the
// master treats it as one of its slaves.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/HVNString.h"
#include "runtime/SSLConnectedSocket.h"
#include "server/engine/SlaveRelay.h"

class MgmtNode;
class PassiveServerMgr;
class Reactor;

namespace AdvXMLParser {
class Element;
}

// Each frame, both ways, is one document's text. After the handshake (a client certificate
// from the configured authority) the peer is named by its certificate's common name and told the
// running events; it registers for one block, whose master then lists it, sends it the start
// message and relays every command to it. Any certificate of the authority gets this far, so the
// master takes from it only what a passive server sends: its "user-load", kept here, and its
// results for one server of its own (see EventLogic::handlePassiveResults); the rest is dropped
// with a trace line. A peer whose certificate has no common name is never told anything and is
// not listened to.
//
// Threads: everything runs on the coordination thread but shutdownLink (any thread, which it
// blocks until the coordination thread has let go, as slave links do).
//
// References, changed on the coordination thread only: the connection's (from construction to
// the connection's end) and, while registered, the master's list's (released by shutdownLink).
// The last release deletes the object.
class PassiveServer final : public SlaveServer, public SSLConnectedSocket {
 public:
  // Passive servers send small documents, and a slave's results at most.
  static constexpr int32_t kMaxIncomingFrame = 16 * 1024 * 1024;

  // Takes over an accepted socket and adds itself to the manager's reactor.
  PassiveServer(int handle, const InetAddr& peer, SSLContext* context, PassiveServerMgr* manager);

  // SlaveServer.
  int sendMessage(const HVNString& text) override;
  // Its users never count in the master's sum.
  int32_t getLoad() override { return 0; }
  void shutdownLink() override;
  void createNode(MgmtNode* parent) override;

  void onReady() override;
  void onMessage(const char* payload, int32_t length) override;
  void onError(int code) override;
  bool onSecureClose(bool shutdownComplete) override;
  void onReactorShutdown() override;

  // Coordination thread: the manager ends; the connection is ended with it.
  void detachFromManager();

 private:
  class LateRemovalTask;

  ~PassiveServer() override;

  void handleRegister(AdvXMLParser::Element* root);
  // Whether a registered link's document is results for the one server it speaks for.
  bool speaksForItself(const AdvXMLParser::Element& root);
  // Sends one text; a link that does not read, or whose send fails, is dropped.
  void sendText(const HVNString& text);
  // Ends the connection from wherever it is used: the reactor then sees it end.
  void drop(const char* why);
  // The connection has ended or is abandoned: the master lets go of it, and so does this side.
  void endConnection();
  // Asks the master of the registered block to take the link off its list.
  void requestRemoval();
  void doShutdown();
  // Its node under "Passive Servers", replacing the one it has.
  void nodeUnderManager();
  void destroyNode();
  MgmtNode* managerNode() const;
  void addRef() { ++references_; }
  void release();

  PassiveServerMgr* manager_;  // null once the manager has ended
  Reactor* reactor_;
  int32_t blockId_ = 0;
  int32_t userLoad_ = 0;  // as last reported; it never counts in the master's load
  std::optional<int32_t> resultsServerId_;  // the server its results speak for, once it named one
  bool connected_ = false;
  bool named_ = false;
  bool dropped_ = false;
  bool ended_ = false;
  HVNString commonName_;
  HVNString name_;
  MgmtNode* node_ = nullptr;
  int32_t references_ = 1;
};
