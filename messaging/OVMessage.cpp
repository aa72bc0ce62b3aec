// OVMessage: reference counting, execution, the kept binary form and the renderings' defaults.
#include "messaging/OVMessage.h"

#include <cstring>
#include <new>

#include "messaging/MessageHandler.h"
#include "messaging/MessageTypes.h"
#include "messaging/UserSession.h"
#include "messaging/WireFormat.h"
#include "runtime/XmlDocument.h"

// Keeps a message alive by reference count, passes it to a handler and produces its binary, XML,
// field list and trigger forms. Subclasses supply the content by overriding write, fillXMLElement,
// toFieldList and toATVEFTrigger. When cacheMode_ is not 0, the size, the bytes and the trigger
// text are each built once and reused, so fields and stamps must be final before the first such
// call. The message also holds a session reference, which is released on destruction unless
// execute has passed it on.
OVMessage::~OVMessage() {
  if (session_ != nullptr) session_->release();
  handler_ = nullptr;
}

void OVMessage::release() {
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes other threads' earlier writes visible before the delete.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Takes over the caller's session reference without adding one, but adds a reference to the
// message itself, which the later execute or cancel drops.
void OVMessage::setContext(UserSession* session, MessageHandler* handler) {
  if (session_ != nullptr && session_ != session) session_->release();
  session_ = session;
  handler_ = handler;
  addRef();
}

void OVMessage::execute() {
  UserSession* session = session_;
  // The handler owns the session reference from here on, whatever it does with the message.
  session_ = nullptr;
  if (handler_ != nullptr) {
    handler_->processUserMessage(this, session);
  } else if (session != nullptr) {
    session->release();
  }
  // Drops the reference that setContext added. This may delete the message, so no member may be
  // touched afterwards.
  release();
}

// Drops the same reference without running the message; a held session is released by the
// destructor.
void OVMessage::cancel() { release(); }

void OVMessage::setStamps(uint16_t stamp1, uint16_t stamp2) {
  stamp1_ = stamp1;
  stamp2_ = stamp2;
}

// Two bytes for the type and four for the two stamps. Subclasses add their fields to this, though
// write alone leaves the stamps out.
int32_t OVMessage::computeWireSize() const { return 6; }

int32_t OVMessage::write(uint8_t* buffer, int32_t capacity) const {
  return pack("2", buffer, capacity, static_cast<int32_t>(type_));
}

int32_t OVMessage::read(const uint8_t*, int32_t length) {
  // Whoever chose the class has read the type already; the bytes must hold it all the same.
  return length >= 2 ? 2 : -1;
}

int32_t OVMessage::getWireSize() {
  if (cacheMode_ == 0) return computeWireSize();
  std::call_once(wireSizeOnce_, [this] { cacheLen_ = computeWireSize(); });
  return cacheLen_;
}

int32_t OVMessage::writeWithStamps(uint8_t* buffer, int32_t capacity) const {
  const int32_t n = write(buffer, capacity);
  if (n < 0) return n;
  // Without its trailer a client would take the last four field bytes for the stamps.
  const int32_t stamps = pack("22", buffer + n, capacity - n, stamp1_, stamp2_);
  return stamps < 0 ? -1 : n + stamps;
}

bool OVMessage::buildCachedWire() {
  std::call_once(wireOnce_, [this] {
    // In cache mode this call also sets cacheLen_, which serialize relies on.
    const int32_t size = getWireSize();
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    // The bytes are kept only if their length is exactly the computed size. Otherwise cacheBuf_
    // stays null, and later calls do not try again.
    if (bytes != nullptr && writeWithStamps(bytes.get(), size) == size)
      cacheBuf_ = std::move(bytes);
  });
  return cacheBuf_ != nullptr;
}

// Uncached bytes end with the fields, while cached bytes include the stamps: for a message without
// fields, 2 bytes against 6.
int32_t OVMessage::serialize(uint8_t* buffer, int32_t capacity) {
  if (cacheMode_ == 0) return write(buffer, capacity);
  if (!buildCachedWire() || capacity < cacheLen_) return -1;
  std::memcpy(buffer, cacheBuf_.get(), static_cast<size_t>(cacheLen_));
  return cacheLen_;
}

int32_t OVMessage::serializeWithStamps(uint8_t* buffer, int32_t capacity) {
  return cacheMode_ == 0 ? writeWithStamps(buffer, capacity) : serialize(buffer, capacity);
}

const uint8_t* OVMessage::getCachedWire() {
  if (cacheMode_ == 0 || !buildCachedWire()) return nullptr;
  return cacheBuf_.get();
}

int OVMessage::toFieldList(FieldList& list) {
  return appendFields(0, list, {{kMessageTypeKey, static_cast<int32_t>(type_)}});
}

int OVMessage::fromFieldList(FieldList&) { return 1; }

int OVMessage::fromXML(AdvXMLParser::Element*) { return 0; }

std::unique_ptr<AdvXMLParser::Document> OVMessage::toXMLElement() {
  auto document = std::make_unique<AdvXMLParser::Document>(getMessageXmlName(type_));
  fillXMLElement(document->getRoot());
  return document;
}

int OVMessage::toXMLString(HVNString& text) {
  try {
    std::unique_ptr<AdvXMLParser::Document> document = toXMLElement();
    if (document == nullptr) return -1;
    // Written to a local first, so an exception while building or writing leaves the caller's text
    // as it was.
    HVNString written;
    document->getRoot()->write(written);
    text = written;
    return static_cast<int>(text.length());
  } catch (...) {
    return -1;
  }
}

int OVMessage::fillXMLElement(AdvXMLParser::Element*) { return 0; }

void OVMessage::fromProps(AdvXMLParser::Element*) {}

HVNString OVMessage::toATVEFTrigger() { return HVNString(); }

HVNString OVMessage::getTriggerText() {
  if (cacheMode_ == 0) return toATVEFTrigger();
  std::call_once(triggerOnce_, [this] { cachedTrigger_ = toATVEFTrigger(); });
  return cachedTrigger_;
}

HVNString OVMessage::describe(const HVNString&) { return HVNString(); }

// Copies as a plain OVMessage; MessageClass overrides this so that a derived message is copied
// whole.
OVMessage* OVMessage::clone() const { return cloneAs<OVMessage>(*this); }
