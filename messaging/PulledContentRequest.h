// PulledContentRequest, a client asking for a content item by name, and
// PulledContentErrorMessage, the answer when there is no such item.
#pragma once

#include "messaging/MessageClass.h"

class PulledContentRequest : public WireMessage<PulledContentRequest> {
 public:
  PulledContentRequest() : WireMessage(kPulledContentRequest) {}

  const HVNString& getContentName() const { return contentName_; }
  const HVNString& getRequestId() const { return requestId_; }

  int toFieldList(FieldList&) override { return -1; }
  // "RequestId" optional, "ContentName" required.
  int fromFieldList(FieldList& list) override;

  // "ss": content name, request id.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.text(m.contentName_);
    v.text(m.requestId_);
  }

 private:
  HVNString contentName_;
  HVNString requestId_;  // the client's own tag, returned with the answer
};

class PulledContentErrorMessage : public WireMessage<PulledContentErrorMessage> {
 public:
  // The content asked for does not exist.
  static constexpr int32_t kNotFound = 1;

  PulledContentErrorMessage() : WireMessage(kPulledContentError) {}

  void setError(int32_t code, const HVNString& contentName, const HVNString& requestId);

  int toFieldList(FieldList& list) override;
  int fromFieldList(FieldList&) override { return -1; }

  // "2ss": error code (its low 16 bits), content name, request id.
  template <typename V, typename Self>
  static void describeWire(V& v, Self& m) {
    v.int16(m.errorCode_);
    v.text(m.contentName_);
    v.text(m.requestId_);
  }

 private:
  int32_t errorCode_ = 0;
  HVNString contentName_;
  HVNString requestId_;
};
