// MailMessage: a playtime's reference-counted mail template, read from its "email" configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/HVNString.h"

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

// The template's texts do not change once it is read, so any thread may read them while it holds
// a reference. Starts with one reference, the creator's; the last release deletes it.
class MailMessage {
 public:
  MailMessage() = default;
  MailMessage(const MailMessage&) = delete;
  MailMessage& operator=(const MailMessage&) = delete;

  // A template from one child of "email": attributes "from", "cc", "bcc", "replyto", "sender",
  // "subject"; the texts of the child elements "html-body" and "text-body" ("textBody" when
  // there is no "text-body"); whatever is absent is empty.
  static MailMessage* fromXML(AdvXMLParser::Element* element);

  void addRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  const HVNString& getFrom() const { return from_; }
  const HVNString& getCc() const { return cc_; }
  const HVNString& getBcc() const { return bcc_; }
  const HVNString& getReplyTo() const { return replyTo_; }
  const HVNString& getSender() const { return sender_; }
  const HVNString& getSubject() const { return subject_; }
  const HVNString& getHtmlBody() const { return htmlBody_; }
  const HVNString& getTextBody() const { return textBody_; }

 private:
  ~MailMessage() = default;

  HVNString from_;
  HVNString cc_;
  HVNString bcc_;
  HVNString replyTo_;
  HVNString sender_;
  HVNString subject_;
  HVNString htmlBody_;
  HVNString textBody_;
  std::atomic<int32_t> refCount_{1};
};
