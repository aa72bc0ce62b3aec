// TcpDataSession, one TCP viewer's connection; and TcpDataSessionReleaseMessage, which gives a
// closed session's last references back on its event's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "messaging/OVMessage.h"
#include "platform/IoSocket.h"
#include "runtime/HVNString.h"
#include "runtime/ServerStreamEndpoint.h"
#include "server/access/DataSession.h"

class BroadcastShare;
class TcpDataSessionFactory;

// The TCP client protocol has no framing: every chunk one read returns is parsed as one whole
// "message" document, and every message goes out as its trigger text and one NUL byte, in one
// send.
//
// References: the constructor leaves two, one for the factory's table and one for the receive
// side. Each send in progress, a requested shutdown until its completion is handled, each
// message queued to an event and the logged-in user hold one more. The last release deletes
// the session, which ends the endpoint.
class TcpDataSession : public DataSession, public ServerStreamEndpoint {
 public:
  // Bytes in sends not yet completed beyond which the client counts as stalled and the
  // connection is dropped, so that a client that stops reading cannot grow the server without
  // bound.
  static constexpr int64_t kMaxQueuedSendBytes = 1 << 20;

  TcpDataSession(TcpDataSessionFactory* factory, std::unique_ptr<platform::IoSocket> socket,
                 BroadcastShare* share = nullptr);

  // 0, or the negative error of a send that failed at once (-10055 past the send cap).
  int sendNow(OVMessage* message) override;
  // Closes from the server's side: an active session becomes closing, and the connection is
  // disconnected gracefully behind the sends already started. A second call does nothing more.
  void teardown() override;
  const HVNString& getTypeString() override;
  // The maintenance walk's hook; sends nothing.
  void ping(uint32_t tickCount);

  Task* onError(int error, void* threadContext) override;
  Task* onData(const char* buffer, uint32_t length, void* threadContext) override;
  Task* handleDisconnect(void* threadContext) override;
  Task* onSendComplete(const void* header, uint32_t headerLength, const void* body,
                       uint32_t bodyLength, const void* trailer, uint32_t trailerLength,
                       void* cookie, void* threadContext) override;
  Task* onSendComplete(const void* data, uint32_t length, void* cookie,
                       void* threadContext) override;
  Task* onShutdownComplete(void* threadContext) override;
  Task* handleRecvCompletion(void* threadContext) override;

 private:
  // The one body of a send's completion, whichever form the endpoint calls.
  void completeSend(const void* data, uint32_t length, void* cookie);
  // Drops the connection of a client that does not read; every operation then ends.
  void dropStalledClient();

  // First, in the endpoint's padding: one of every viewer's records.
  std::atomic<bool> dropped_{false};
  TcpDataSessionFactory* factory_;
  std::atomic<int64_t> queuedSendBytes_{0};
};

// Type 0, with no fields. Queued behind a lost session's earlier messages; executing it (or
// cancelling it, which does the same) gives back the session's shutdown reference, and the
// message's own destruction the reference that the queue took.
class TcpDataSessionReleaseMessage : public OVMessage {
 public:
  TcpDataSessionReleaseMessage() : OVMessage(kTcpDataSessionRelease) {}

  void execute() override;
  void cancel() override { execute(); }
};
