// LoginMessage, a user's arrival, and UpdateIdentityMessage, a change of the user's identity.
#pragma once

#include <cstdint>

#include "messaging/MessageClass.h"
#include "messaging/UserIdentity.h"

// Defines two messages that take their user fields from UserIdentity and their binary form from
// WireMessage. A login adds its start score and block after the identity part, and an identity
// update carries the identity alone. One describeWire per class serves sizing, writing and
// reading, so an edit there changes all three together.
class LoginMessage : public WireMessage<LoginMessage>, public UserIdentity {
 public:
  LoginMessage() : WireMessage(kLogin) {}

  virtual int32_t getBlock() const { return blockId_; }
  virtual void setBlock(int32_t blockId) { blockId_ = blockId; }
  // Gender is the first character of its text (0 for the empty text).
  void set(const HVNString& username, const HVNString& city, const HVNString& state,
           const HVNString& email, const HVNString& producerId, const HVNString& guid,
           const HVNString& zipCode, const HVNString& birthDate, const HVNString& gender,
           const HVNString& userData, int32_t startScore, int32_t blockId);
  int32_t getStartScore() const { return startScore_; }

  int fromFieldList(FieldList& list) override;
  void fromProps(AdvXMLParser::Element* message) override;

  // "ssssssss1s44".
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    describeIdentity(v, m);
    // The order of these calls is the byte order, so swapping them would exchange score and block
    // for a peer using the old order.
    v.int32(m.startScore_);
    v.int32(m.blockId_);
  }

 private:
  int32_t startScore_ = 0;
  int32_t blockId_ = 0;
};

class UpdateIdentityMessage : public WireMessage<UpdateIdentityMessage>, public UserIdentity {
 public:
  UpdateIdentityMessage() : WireMessage(kUpdateIdentity) {}

  int fromFieldList(FieldList& list) override;
  // Reports failure, where the inherited default would return 0 and so pass as a successful read.
  int fromXML(AdvXMLParser::Element*) override { return -1; }

  // "ssssssss1s".
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    describeIdentity(v, m);
  }
};
