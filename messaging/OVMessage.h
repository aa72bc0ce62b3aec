// OVMessage: the reference-counted base of every message, with its renderings' defaults.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "messaging/FieldList.h"
#include "runtime/HVNString.h"
#include "runtime/Task.h"

namespace AdvXMLParser {
class Document;
class Element;
}  // namespace AdvXMLParser

class MessageHandler;
class UserSession;

// A message is a Task: queued on its event's thread with setContext, it runs execute there.
// It starts with one reference, owned by its creator; the last release deletes it. Renderings
// report failure with -1 and let no exception out.
class OVMessage : public Task {
 public:
  // The numbered kinds of message; the numbers travel on the wire and in documents.
  enum MessageType : int32_t {
    kTcpDataSessionRelease = 0,
    kSceneChange = 3,
    kEventTrigger = 4,
    kLogin = 5,
    kPing = 6,
    kPoll = 7,
    kPollResponse = 8,
    kQuestion = 9,
    kQuestionResponse = 10,
    kText = 12,
    kPollResults = 13,
    kLeaderBoard = 15,
    kLoginResponse = 16,
    kBoot = 17,
    kLogUserData = 18,
    kLogout = 19,
    kIncrementPoints = 20,
    kLostUser = 22,
    kUpdateIdentity = 23,
    kStatistic = 24,
    kDelayedPoll = 25,
    kDelayedQuestion = 26,
    kPulledContentRequest = 27,
    kPulledContentError = 28,
    kActiveImage = 29,
    kResetPoints = 30,
    kAnimation = 31,
    kMatch = 32,
    kImageList = 33,
    kAdback = 100,
    kAdjuryResponse = 101,
    kAdjuryResult = 102,
    kAdbackButtonClick = 103,
    kAdbackEmailRequest = 104,
  };

  explicit OVMessage(MessageType type) : type_(type) {}
  OVMessage& operator=(const OVMessage&) = delete;
  // Frees the kept binary form and releases the session reference if one is still held.
  ~OVMessage() override;

  // Hands the message and the session reference it holds to the handler, then releases the
  // queued task's reference (which may delete the message).
  void execute() override;
  // The task will never run: releases the queued task's reference.
  void cancel() override;

  // The binary form's size with its 4-byte stamp trailer.
  virtual int32_t computeWireSize() const;
  // The binary form without the stamps; bytes written or -1.
  virtual int32_t write(uint8_t* buffer, int32_t capacity) const;
  // computeWireSize; a copy computes it once and keeps it (safe from any thread for a copy).
  virtual int32_t getWireSize();
  // write, or for a copy a copy of the kept form (stamps included); bytes or -1.
  virtual int32_t serialize(uint8_t* buffer, int32_t capacity);
  // A copy's kept form (built once, on first use, by whichever thread comes first), or null for
  // a message that is not a copy.
  virtual const uint8_t* getCachedWire();
  // The inverse of write over a peer's bytes; bytes consumed or -1.
  virtual int32_t read(const uint8_t* buffer, int32_t length);

  // Adds "MessageType" and the class's keys; a count, or -1 when a key is refused.
  virtual int toFieldList(FieldList& list);
  // Sets fields from the list; a count, or -1.
  virtual int fromFieldList(FieldList& list);
  // Reads a content definition element; a count, or -1.
  virtual int fromXML(AdvXMLParser::Element* element);
  // The element of toXMLElement as text (no declaration); its length, or -1.
  virtual int toXMLString(HVNString& text);
  // A new document whose root is named after the type and filled by fillXMLElement.
  virtual std::unique_ptr<AdvXMLParser::Document> toXMLElement();
  virtual int fillXMLElement(AdvXMLParser::Element* element);
  // Reads the client "message" document's props.
  virtual void fromProps(AdvXMLParser::Element* message);
  virtual HVNString toATVEFTrigger();
  // toATVEFTrigger; a copy builds it once and keeps it, since a copy never changes once it is
  // sent and a broadcast sends one copy to every session. Safe from any thread.
  HVNString getTriggerText();
  // A text for trace lines, given a prefix.
  virtual HVNString describe(const HVNString& prefix);
  virtual int32_t getItemID() const { return 0; }
  virtual bool isMarked() const { return false; }
  // A new copy with one reference, no session, no handler, stamps 0, whose binary form is
  // encoded once and kept; null when memory runs out.
  virtual OVMessage* clone() const;

  void addRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void release();
  MessageType getType() const { return type_; }
  // Stores both and adds the queued task's reference. The caller has already added the
  // session reference that the message now holds; one held from before is released.
  void setContext(UserSession* session, MessageHandler* handler);
  UserSession* getSession() const { return session_; }
  void setStamps(uint16_t stamp1, uint16_t stamp2);
  uint16_t getStamp1() const { return stamp1_; }
  uint16_t getStamp2() const { return stamp2_; }
  bool isCopy() const { return cacheMode_ == 1; }
  // The complete form a client receives: fields, then stamp1 and stamp2; bytes or -1.
  int32_t writeWithStamps(uint8_t* buffer, int32_t capacity) const;
  // As writeWithStamps, but a copy gives its kept form, which already ends in its stamps.
  int32_t serializeWithStamps(uint8_t* buffer, int32_t capacity);

 protected:
  // Copies only the type; the copy keeps its binary form once encoded.
  OVMessage(const OVMessage& other) : Task(other), type_(other.type_), cacheMode_(1) {}

  // A copy of original through T's copy constructor; null when memory runs out.
  template <typename T>
  static OVMessage* cloneAs(const T& original) {
    try {
      return new T(original);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  // Builds the kept form of a copy; false when it cannot be had.
  bool buildCachedWire();

  std::atomic<int32_t> refCount_{1};
  const MessageType type_;
  UserSession* session_ = nullptr;     // counted reference
  MessageHandler* handler_ = nullptr;  // not counted
  uint16_t stamp1_ = 0;
  uint16_t stamp2_ = 0;
  uint8_t cacheMode_ = 0;
  // A copy's kept size and binary form, each built once: one copy of a broadcast is sent from
  // many threads at once (the UDP sessions send on I/O workers and the communication thread).
  std::once_flag wireSizeOnce_;
  std::once_flag wireOnce_;
  std::unique_ptr<uint8_t[]> cacheBuf_;
  int32_t cacheLen_ = 0;
  std::once_flag triggerOnce_;  // a copy's kept trigger text
  HVNString cachedTrigger_;
};

// Gives back one reference of a message at the end of the scope that holds it.
struct ReleaseMessage {
  void operator()(OVMessage* message) const { message->release(); }
};
using MessagePtr = std::unique_ptr<OVMessage, ReleaseMessage>;
