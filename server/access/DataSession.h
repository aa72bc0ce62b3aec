// DataSession: the event side shared by the TCP and UDP client sessions.
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/UserSession.h"
#include "runtime/Task.h"
#include "runtime/ThreadLock.h"

class BroadcastShare;
class MessageFactory;
class OVMessage;
class ProcessMessagesTask;

// Binds a session to the event of its first login and hands that event every message the
// client sends, through the batch of the I/O worker that decoded it. A session that is not
// active hands nothing on, and a session never returns to active.
class DataSession : public UserSession {
 public:
  enum State : int32_t { kActive = 0, kClosing = 1, kLost = 2 };

  // Reference count 1, active, not bound to an event, with a new session id. Broadcasts reach
  // the session through its share (none: they are sent on the broadcasting thread), which also
  // orders the session's own messages behind them.
  explicit DataSession(BroadcastShare* share = nullptr);
  ~DataSession() override;

  // Nothing to close here; the TCP session closes its connection.
  void teardown() override {}
  // The client's message named a block that does not run: the session is torn down. The UDP
  // session stays instead, for a login once the block runs.
  virtual void handleBlockNotRunning() { teardown(); }

  int32_t getSessionId() const { return sessionId_; }
  int32_t getEventId() const { return eventId_.load(std::memory_order_acquire); }
  State getState() const { return state_.load(std::memory_order_acquire); }

  // The entry of every message the client sends. With a batch (on an I/O worker) the message is
  // queued in it; without one it goes to the event at once. A login binds the session when it
  // is not bound yet; a logout or a loss makes it lost, and the message still goes on, behind
  // the session's earlier ones. A message for a block that does not run goes to
  // handleBlockNotRunning, and a login for one binds nothing.
  // True when the message was queued or handed to the event. handIn is set to the batch when
  // the caller must return it to its worker (the first message since the batch last ran), else
  // to null.
  bool handleOVMessage(OVMessage* message, ProcessMessagesTask* batch, Task*& handIn);
  // Queues the session's final release behind its earlier messages; only for a lost session on
  // an I/O worker. True when it was queued; handIn as for handleOVMessage.
  bool handleSessionShutdownMessage(OVMessage* releaseMessage, ProcessMessagesTask* batch,
                                    Task*& handIn);
  // sendMessage when the session belongs to the event, else 0.
  virtual int sendForEvent(OVMessage* message, int32_t eventId);
  // In order behind the broadcasts the session's share has not yet sent it: the result of
  // sendNow when it was sent at once, 0 when it waits in the share.
  int sendMessage(OVMessage* message) override;
  // Sends (or queues in the session) now, whatever waits in the share: only the share and
  // sendMessage call it. A session that sends overrides it; the base traces the call as
  // UserSession's does and gives -1.
  virtual int sendNow(OVMessage* message);
  BroadcastShare* getShare() const { return share_; }

 protected:
  // Shared by every session for the messages it builds and decodes; its operations are const.
  static const MessageFactory& messageFactory();

  // The session's own lock: the TCP session serialises its closing against the report of its
  // loss with it, the UDP session its sequence numbers and resends.
  ThreadLock& sessionLock() { return lock_; }
  // Active becomes closing; any other state stays. The state before.
  State beginClosing();

 private:
  // The batch holds the session's event, fetched from the registry on first need. False when
  // the event does not run (traced when traceMissing).
  bool batchHasEvent(ProcessMessagesTask& batch, bool traceMissing);
  bool queueInBatch(OVMessage* message, ProcessMessagesTask& batch, Task*& handIn);
  // binding: the message is a login that has just bound the session.
  bool handToEvent(OVMessage* message, bool binding);
  void blockNotRunning(bool binding);

  // The 32-bit fields together: one of every viewer's records.
  std::atomic<State> state_{kActive};
  const int32_t sessionId_;
  // Set by the login on the receiving side, and cleared at once when its block does not run.
  std::atomic<int32_t> eventId_{0};
  BroadcastShare* const share_;
  ThreadLock lock_;
};
