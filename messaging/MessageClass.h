// The mixins from which message classes get their copy and their binary form.
#pragma once

#include <cstdint>

#include "messaging/OVMessage.h"
#include "messaging/WireFormat.h"

// Gives Derived (whose base is Base) its clone through its copy constructor.
template <typename Derived, typename Base = OVMessage>
class MessageClass : public Base {
 public:
  using Base::Base;
  OVMessage* clone() const override {
    return OVMessage::cloneAs(static_cast<const Derived&>(*this));
  }
};

// Gives Derived its size, write and read from its one binary description,
//   template <class V, class Self> static void describeWire(V& v, Self& m);
// which lists the fields that follow Base's in wire order (see WireFormat.h).
template <typename Derived, typename Base = OVMessage>
class WireMessage : public MessageClass<Derived, Base> {
 public:
  using MessageClass<Derived, Base>::MessageClass;

  int32_t computeWireSize() const override {
    WireSizer sizer;
    Derived::describeWire(sizer, self());
    return Base::computeWireSize() + sizer.size();
  }

  int32_t write(uint8_t* buffer, int32_t capacity) const override {
    const int32_t n = Base::write(buffer, capacity);
    if (n < 0) return -1;
    WireEncoder encoder(buffer + n, capacity - n);
    Derived::describeWire(encoder, self());
    return encoder.result() < 0 ? -1 : n + encoder.result();
  }

  int32_t read(const uint8_t* buffer, int32_t length) override {
    const int32_t n = Base::read(buffer, length);
    if (n < 0) return -1;
    WireDecoder decoder(buffer + n, length - n);
    Derived::describeWire(decoder, static_cast<Derived&>(*this));
    return decoder.result() < 0 ? -1 : n + decoder.result();
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};
