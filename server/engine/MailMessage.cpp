// MailMessage: reading a mail template and its reference count.
#include "server/engine/MailMessage.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"

using AdvXMLParser::Element;

// The element must not be null. A missing child is expected as an element whose isNull() is true,
// not as a null pointer, so its text can be read untested. The caller owns the one reference
// returned and ends it with release().
MailMessage* MailMessage::fromXML(Element* element) {
  auto* mail = new MailMessage();
  takeTextAttribute(*element, "from", mail->from_);
  takeTextAttribute(*element, "cc", mail->cc_);
  takeTextAttribute(*element, "bcc", mail->bcc_);
  takeTextAttribute(*element, "replyto", mail->replyTo_);
  takeTextAttribute(*element, "sender", mail->sender_);
  takeTextAttribute(*element, "subject", mail->subject_);
  mail->htmlBody_ = element->getElement("html-body")->getText();
  Element* textBody = element->getElement("text-body");
  if (textBody->isNull()) textBody = element->getElement("textBody");
  mail->textBody_ = textBody->getText();
  return mail;
}

// The acquire-release order makes every other holder's use of the mail finish before the deletion.
// The caller must not touch the mail afterwards.
void MailMessage::release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
