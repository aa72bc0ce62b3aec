// WrapperMessage: the base of content messages that carry another message whole (a reveal
// carries its question or its results, results carry their poll).
#pragma once

#include <cstdint>
#include <new>

#include "messaging/ContentItemMessage.h"
#include "messaging/MessageClass.h"
#include "messaging/TriggerText.h"
#include "messaging/WireFormat.h"

// Derived holds a counted reference to an Inner message, never null, and goes to it for its
// item id, its pulled-content values and its XML; its own content part is never filled. Its
// binary form is its own type, the inner message's whole write (from the inner type on), then
// the fields of Derived's description
//   template <class V, class Self> static void describeWire(V& v, Self& m);
// A copy holds a copy of the inner message, so that a copy in flight never sees later changes.
template <typename Derived, typename Inner>
class WrapperMessage : public MessageClass<Derived, ContentItemMessage> {
  using Base = MessageClass<Derived, ContentItemMessage>;

 public:
  int32_t computeWireSize() const override {
    WireSizer sizer;
    Derived::describeWire(sizer, self());
    // The inner form's stamp trailer stands for this message's own.
    return OVMessage::computeWireSize() + inner_->computeWireSize() - kStampTrailer + sizer.size();
  }

  int32_t write(uint8_t* buffer, int32_t capacity) const override {
    const int32_t type = OVMessage::write(buffer, capacity);
    if (type < 0) return -1;
    const int32_t inner = inner_->write(buffer + type, capacity - type);
    if (inner < 0) return -1;
    WireEncoder encoder(buffer + type + inner, capacity - type - inner);
    Derived::describeWire(encoder, self());
    return encoder.result() < 0 ? -1 : type + inner + encoder.result();
  }

  int32_t read(const uint8_t* buffer, int32_t length) override {
    const int32_t type = OVMessage::read(buffer, length);
    if (type < 0) return -1;
    const int32_t inner = inner_->read(buffer + type, length - type);
    if (inner < 0) return -1;
    WireDecoder decoder(buffer + type + inner, length - type - inner);
    Derived::describeWire(decoder, static_cast<Derived&>(*this));
    return decoder.result() < 0 ? -1 : type + inner + decoder.result();
  }

  int32_t getItemID() const override { return inner_->getItemID(); }
  void setPulledContentName(const HVNString& name) override { inner_->setPulledContentName(name); }
  void setPulledContentRequestId(const HVNString& id) override {
    inner_->setPulledContentRequestId(id);
  }
  // The inner message's reading and writing of the same element; -1 when it fails.
  int fromXML(AdvXMLParser::Element* element) override {
    const int read = inner_->fromXML(element);
    return read < 0 ? -1 : read;
  }
  int fillXMLElement(AdvXMLParser::Element* element) override {
    const int written = inner_->fillXMLElement(element);
    return written < 0 ? -1 : written;
  }

 protected:
  explicit WrapperMessage(OVMessage::MessageType type) : Base(type), inner_(new Inner()) {}
  WrapperMessage(OVMessage::MessageType type, Inner& inner) : Base(type), inner_(&inner) {
    inner.addRef();
  }
  WrapperMessage(const WrapperMessage& other) : Base(other), inner_(copyOf(*other.inner_)) {}
  WrapperMessage& operator=(const WrapperMessage&) = delete;
  ~WrapperMessage() override { inner_->release(); }

  Inner& inner() const { return *inner_; }

  // The trigger of a delayed reveal: the head and the single field "group_part" = "reveal".
  static HVNString makeRevealTrigger(int32_t duration, int32_t typeId, int32_t itemId) {
    TriggerFields fields;
    fields.addText("group_part", "reveal");
    return makeTrigger(duration, typeId, itemId, fields);
  }

 private:
  static constexpr int32_t kStampTrailer = 4;

  // Throws when memory runs out, so that the clone that asked for it gives null.
  static Inner* copyOf(const Inner& inner) {
    OVMessage* copy = inner.clone();
    if (copy == nullptr) throw std::bad_alloc();
    return static_cast<Inner*>(copy);
  }

  const Derived& self() const { return static_cast<const Derived&>(*this); }

  Inner* inner_;  // counted reference
};
