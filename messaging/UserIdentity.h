// UserIdentity: the identity fields that the login and the identity update both carry.
#pragma once

#include "messaging/FieldList.h"
#include "runtime/HVNString.h"

// Held by LoginMessage and UpdateIdentityMessage, which render it the same way.
class UserIdentity {
 public:
  const HVNString& getUsername() const { return username_; }
  const HVNString& getCity() const { return city_; }
  const HVNString& getState() const { return state_; }
  const HVNString& getEmail() const { return email_; }
  const HVNString& getProducerId() const { return producerId_; }
  const HVNString& getGuid() const { return guid_; }
  const HVNString& getZipCode() const { return zipCode_; }
  const HVNString& getBirthDate() const { return birthDate_; }
  char getGender() const { return gender_; }
  const HVNString& getUserData() const { return userData_; }

  // The binary description: "ssssssss1s".
  template <typename V, typename Self>
  static void describeIdentity(V& v, Self& m) {
    v.text(m.username_);
    v.text(m.city_);
    v.text(m.state_);
    v.text(m.email_);
    v.text(m.producerId_);
    v.text(m.guid_);
    v.text(m.zipCode_);
    v.text(m.birthDate_);
    v.int8(m.gender_);
    v.text(m.userData_);
  }

 protected:
  UserIdentity() = default;
  // Every key optional: the username from "name", else "username", else "screenname"; gender
  // is the first letter of "gender", "X" without one. Throws when a value does not convert.
  void readIdentityFields(FieldList& list);

  HVNString username_;
  HVNString city_;
  HVNString state_;
  HVNString email_;
  HVNString producerId_;
  HVNString guid_;
  HVNString zipCode_;
  HVNString birthDate_;
  char gender_ = 0;
  HVNString userData_;
};
