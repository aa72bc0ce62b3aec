// CoordClientSocket: a master's connection to this server, which runs the master's block here as
// a slave event and carries that event's documents back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/ConnectedSocket.h"
#include "runtime/Task.h"
#include "server/engine/SlaveRelay.h"

class CoordinationClient;
class EventLogic;
class EventRegistry;

namespace AdvXMLParser {
class Document;
class Element;
}  // namespace AdvXMLParser

// The link's frames are one XML document each, without a trailing NUL, both ways.
//
// Unjoined until the master's "start-message" starts or joins the block's event; from then on
// the master's command documents go to that event, and the event's documents go back. A port is
// not a credential, so a start message that the link may not act on is refused: one from this
// server itself (silently), one for a block that runs here as master (the event refuses it),
// one that gives an event no playtime to run, and one past the slave events that the links of
// one address may make. A refused link, and one its event has let go, is ignored: what it sends
// is read and dropped, never kept. A link that is still unjoined when its join time-out is up
// is closed, ignored or not: the port starts events, so it does not stay open for whoever
// connects.
//
// Threads: the socket's hooks, the join and the joined event's commands run on the coordination
// thread; sendMessage and shutdownLink (MasterLink) are called by the event from its own thread.
//
// References (interlocked): the reactor's (from construction to the close), the joined event's
// (from the join to shutdownLink), and one for each send or shutdownLink under way. The last
// release deletes the socket.
class CoordClientSocket : public ConnectedSocket, public MasterLink {
 public:
  // Takes over a connection the listener accepted and watches it on the coordination thread,
  // with the join time-out and the cap of slave events that the client has now.
  CoordClientSocket(int handle, const InetAddr& peer, CoordinationClient* coordination);

  void addRef() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  void onMessage(const char* payload, int32_t length) override;
  // The connection has ended: the joined event lets go of it; the object stays until then.
  void onClose(bool graceful) override;
  void onError(int code) override;
  void onReactorShutdown() override;

  // The event's documents to its master, sent on the coordination thread.
  void sendMessage(const HVNString& text) override;
  // Blocks the event's thread until the coordination thread has shut the send side down (so the
  // master sees the link end) and let go of the event; the link is ignored from then on.
  void shutdownLink() override;

  bool isJoined() const { return event_ != nullptr; }
  bool isIgnored() const { return ignored_; }

 private:
  class JoinTimeoutTask : public Task {
   public:
    explicit JoinTimeoutTask(CoordClientSocket* owner) : owner_(owner) {}
    void execute() override { owner_->onJoinTimeout(); }
    void cancel() override {}

   private:
    CoordClientSocket* owner_;
  };
  class SendTask;

  ~CoordClientSocket() override;

  void join(std::unique_ptr<AdvXMLParser::Document> startMessage);
  // Whether this start message may make an event here; a refusal is logged.
  bool mayStartEvent(const AdvXMLParser::Element& startMessage, int32_t blockId,
                     EventRegistry& registry);
  void forward(std::unique_ptr<AdvXMLParser::Document> command);
  void doSend(const HVNString& text);
  void doShutdown();
  void onJoinTimeout();
  // Nothing more is taken from the link.
  void ignore();
  void close();

  CoordinationClient* coordination_;
  int32_t joinTimeoutMs_;
  EventLogic* event_ = nullptr;  // not counted: the event shuts the link down before it goes
  std::atomic<int32_t> references_{1};
  bool ignored_ = false;
  bool closed_ = false;
  JoinTimeoutTask joinTimeout_{this};
};
