// MailTransport: hands one composed mail to the SMTP relay with libcurl.
#pragma once

#include <string>

#include "platform/MailComposer.h"
#include "platform/MailRelay.h"

namespace platform {

// The relay as HOST:PORT ("[v6]:PORT" for an IPv6 address); the host's setting stands for the
// platform's default mail configuration. Any thread; set it before mail is sent.
void setDefaultMailRelay(const std::string& relay);
std::string defaultMailRelay();  // 127.0.0.1:25 unless set

// One SMTP conversation per mail; nothing outside the process is run. Owner's thread only (one
// mail at a time); several transports may send at once.
class MailTransport {
 public:
  // Connecting gives up after this long, a whole conversation after kSendTimeoutSeconds, so a
  // relay that hangs cannot hold the mailer for ever.
  static constexpr long kConnectTimeoutSeconds = 10;
  static constexpr long kSendTimeoutSeconds = 60;

  explicit MailTransport(std::string relay = defaultMailRelay());

  // Checks and composes the mail and sends it. True when the relay accepted it; otherwise false
  // with the reason (a refused field, or what the relay or the connection said).
  bool send(const MailContent& mail, std::string& error);

 private:
  bool deliver(const ComposedMail& composed, std::string& error);

  std::string relay_;
};

}  // namespace platform
