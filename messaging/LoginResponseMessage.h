// LoginResponseMessage: the event's answer to a login.
#pragma once

#include <cstdint>

#include "messaging/MessageClass.h"

class LoginResponseMessage : public WireMessage<LoginResponseMessage> {
 public:
  LoginResponseMessage() : WireMessage(kLoginResponse) {}

  virtual void setInfo(int32_t blockId, int32_t app, int32_t show, int16_t scene, int16_t segment,
                       int16_t round, int16_t roundOffset, const HVNString& loginData);

  int toFieldList(FieldList& list) override;
  int fromFieldList(FieldList&) override { return -1; }
  // Not a trigger: the client's "message" element of type "301"; the login data goes in as it
  // is, since it is the event's own markup for the client.
  HVNString toATVEFTrigger() override;

  // "4442222s": show travels before app.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int32(m.blockId_);
    v.int32(m.show_);
    v.int32(m.app_);
    v.int16(m.scene_);
    v.int16(m.segment_);
    v.int16(m.round_);
    v.int16(m.roundOffset_);
    v.text(m.loginData_);
  }

 private:
  int32_t blockId_ = 0;
  int32_t app_ = 0;
  int32_t show_ = 0;
  int16_t scene_ = 0;
  int16_t segment_ = 0;
  int16_t round_ = 0;
  int16_t roundOffset_ = 0;
  HVNString loginData_;
};
