// ActiveImageMessage: an active image, a content item with no fields of its own.
#pragma once

#include "messaging/ContentItemMessage.h"

class ActiveImageMessage : public MessageClass<ActiveImageMessage, ContentItemMessage> {
 public:
  ActiveImageMessage() : MessageClass(kActiveImage) {}

  // Unlike other content, an active image accepts a field list: there is nothing in it to read,
  // so it succeeds as the base message does.
  int fromFieldList(FieldList& list) override { return OVMessage::fromFieldList(list); }
  HVNString toATVEFTrigger() override { return makeContentTrigger(std::nullopt); }
  bool isMarked() const override { return true; }
};
