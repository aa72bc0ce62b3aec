// ConnectedSocket: a TCP connection watched by a reactor that exchanges length-prefixed frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/BaseSocket.h"
#include "runtime/InetAddr.h"
#include "runtime/TQueue.h"

class Reactor;

// Frame format of every framed link, both directions: the payload length L as 4 bytes, unsigned,
// big-endian (the prefix does not count itself), then the L payload bytes; frames follow each
// other without gaps.
//
// Threads: handleEvent, the hooks, addToReactor and removeFromReactor run on the watching
// reactor's thread (or on any one thread before the socket is on a reactor). sendMessage and
// getQueuedBytes are safe from any thread.
//
// Lifetime: by default the object takes itself off its reactor and deletes itself in onClose.
// Whoever deletes it in another way takes it off its reactor first, on the reactor's thread or
// through removeFromReactor from another one, since the reactor may be dispatching to it.
class ConnectedSocket : public BaseSocket {
 public:
  // A byte block that grows as needed: the receive buffer, reused for every frame (and given
  // back after one that grew it far), and each frame sent, whose unsent rest is what lies
  // between the consumed and the written bytes.
  class DataBuffer {
   public:
    static constexpr int32_t kInitialCapacity = 1024;

    explicit DataBuffer(int32_t capacity = kInitialCapacity);
    virtual ~DataBuffer() = default;

    // Room for n bytes from the start, and empty: a smaller block is replaced by one of exactly
    // n bytes without keeping its contents.
    void reserve(int32_t n);
    // Empty, and back to a block of the initial capacity when it has grown past `kept` bytes.
    void giveBack(int32_t kept);
    char* writePointer() { return data_.get() + size_; }
    void advance(int32_t n) { size_ += n; }
    const char* getData() const { return data_.get(); }
    int32_t getSize() const { return size_; }
    int32_t getCapacity() const { return capacity_; }

    // The written bytes not yet consumed.
    const char* readPointer() const { return data_.get() + consumed_; }
    int32_t unconsumed() const { return size_ - consumed_; }
    void consume(int32_t n) { consumed_ += n; }

   private:
    std::unique_ptr<char[]> data_;
    int32_t capacity_;
    int32_t size_ = 0;
    int32_t consumed_ = 0;
  };

  static constexpr int32_t kPrefixSize = 4;
  // The largest payload received or sent. Start messages carry a whole show's kept documents;
  // a larger prefix comes from a broken or hostile peer, and its length is never allocated.
  static constexpr int32_t kMaxFrameSize = 64 * 1024 * 1024;
  static constexpr int kMaxFramesPerEvent = 64;
  // A receive buffer grown past this for one frame is given back once the frame is delivered,
  // so that one large frame does not hold its memory for the rest of the link's life.
  static constexpr int32_t kKeptReceiveCapacity = 64 * 1024;

  // Takes over `handle`, a connected non-blocking socket (or -1); `peer` is the other end.
  ConnectedSocket(int handle, const InetAddr& peer);
  // Closes the socket and frees the frames still queued. Takes the socket off its reactor if it
  // is still on one (see Lifetime above).
  ~ConnectedSocket() override;

  int getHandle() const override { return socket_; }
  // POLLIN and POLLRDHUP always; POLLOUT while a connect is under way or frames are queued.
  short getPollEvents() const override;
  // Calls the hooks in a fixed order: connect completion, a pending error (a reset is
  // onClose(false), anything else onError), onReadable, onWritable while frames are queued, and
  // onClose(true) when the peer has closed, so the data that came before the close is delivered
  // first. Stops at the first hook that closes the connection or deletes the object.
  void handleEvent(short revents) override;
  // The reactor has ended and may be destroyed before this object: forget it.
  void onReactorShutdown() override;

  // Hooks, on the reactor's thread. Any of them may delete the object, as long as that is the
  // last thing it does with it.
  //
  // Reads the complete frames the system holds, at most kMaxFramesPerEvent of them so that a
  // peer that never stops sending cannot keep the reactor to itself (the rest waits for the next
  // pass), and calls onMessage for each; onError on a read error or a frame over the incoming
  // limit, after which the stream is unusable. Once discarding, it reads as much and drops it.
  virtual void onReadable();
  // Sends the queued frames in order, as far as the socket takes them; onError on a send error.
  virtual void onWritable();
  // Once, when a connect has completed.
  virtual void onConnected() {}
  // Once, when the connection has ended: graceful after the peer's close, else a reset or an
  // error. By default takes the object off its reactor and deletes it. An override that keeps the
  // object closes or replaces the socket, or the reactor reports the close again on every pass.
  virtual void onClose(bool graceful);
  // A negated Windows Sockets number. By default onClose(false).
  virtual void onError(int code);
  // One whole frame of a non-zero length. The payload points into the receive buffer and is
  // valid only during the call; it is not followed by a NUL.
  virtual void onMessage(const char* /*payload*/, int32_t /*length*/) {}

  // The raw transfer, replaced by the TLS socket. Each is one system call: a byte count (recv 0
  // when the peer has closed) or 0 for shutdown, else the negated Windows Sockets error.
  virtual int shutdown();
  virtual int sendRaw(const char* data, int32_t length);
  virtual int recvRaw(char* data, int32_t length);

  // Sends one frame; frames leave in the order of the calls, from whatever threads. Returns
  // L + 4 when the frame left at once; 0 when it was queued (the socket would block, frames were
  // waiting already, or the caller is not on the reactor's thread); -10040 for a payload over
  // kMaxFrameSize; else the negated send error, and the frame is dropped.
  virtual int sendMessage(const char* payload, int32_t length);

  // Adds the socket to `reactor` and remembers it, so that the socket can take itself off. The
  // reactor's result: 0, or -1 when it has ended. A subclass that keeps a timer on the reactor
  // (the TLS handshake's) starts it here.
  virtual int addToReactor(Reactor* reactor);
  // Takes the socket off its reactor, if it is on one.
  int removeFromReactor();

  // A link whose peer only ever sends small documents takes a lower limit than kMaxFrameSize
  // for what it receives.
  void limitIncomingFrames(int32_t bytes) { maxIncomingFrame_ = bytes; }
  // Reactor's thread: from now on whatever arrives is read and dropped, never kept nor
  // delivered, for a link that listens to its peer no more but stays open. May be called from
  // onMessage.
  void discardIncoming() { discarding_ = true; }
  // What the receive buffer holds room for now.
  int32_t getReceiveCapacity() const { return receive_.getCapacity(); }

  const InetAddr& getPeer() const { return peer_; }
  // Bytes of queued frames not yet sent, for links that cap their backlog.
  int64_t getQueuedBytes() const;

 protected:
  // True while a connect is under way, so that POLLOUT means its completion.
  virtual bool isConnecting() const { return false; }
  int getSocket() const { return socket_; }
  // Closes the socket and takes `handle` instead, for a new connection: the receive state and
  // the queued frames of the old one are dropped, and a dispatch under way stops.
  void replaceSocket(int handle);

 private:
  class HookGuard;

  // Reads on towards the end of the frame under way: true when the receive buffer holds a whole
  // one; false when more must come first, or when the stream failed (onError has been called).
  bool readFrame();
  // Reads and drops one chunk of what the system holds: true when it read something; false when
  // nothing was there, or the stream failed (onError has been called).
  bool discardChunk();
  // The buffer is ready for the next length prefix, given back when one frame had grown it.
  void awaitPrefix();

  // The pending error of the socket (SO_ERROR, which clears it) as a Windows Sockets number.
  int takeSocketError();
  bool hasQueuedOutput() const;
  bool onOwnerThread() const;
  int sendRest(DataBuffer& frame);
  int flushQueue();
  void dropQueuedFrames();

  InetAddr peer_;
  int socket_;
  // While remaining_ is 0 the buffer collects the next length prefix, else the frame's payload.
  DataBuffer receive_;
  int32_t remaining_ = 0;  // payload bytes of the current frame still to read
  int32_t maxIncomingFrame_ = kMaxFrameSize;
  bool framesLeft_ = false;  // onReadable stopped at kMaxFramesPerEvent with more to read
  bool discarding_ = false;
  // The queue's lock guards the queue, writeBlocked_, queuedBytes_ and every send of frame
  // bytes: a frame is sent directly only while the queue is empty and the socket not blocked,
  // and the lock is held from that check to the end of the send, so no frame overtakes another
  // and a partly sent frame stays at the head. Frames are sent only on the reactor's thread, or
  // on the caller's while the socket is on no reactor: other threads queue and wake the reactor,
  // so a TLS sendRaw never leaves that thread.
  mutable TBatchQueue<DataBuffer*> sendQueue_;
  bool writeBlocked_ = false;
  int64_t queuedBytes_ = 0;
  std::atomic<Reactor*> reactor_{nullptr};
  HookGuard* guards_ = nullptr;  // the dispatches under way, innermost first
};
