// MailComposer: one mail's fields checked and written as the text that goes to the relay.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The fields of one mail as the server fills them: the recipient, then the template's texts.
// Address fields other than `to` may hold lists ("A <a@x>, b@y"; ";" separates too).
struct MailContent {
  std::string to;
  std::string from;
  std::string cc;
  std::string bcc;
  std::string replyTo;
  std::string sender;
  std::string subject;
  std::string htmlBody;
  std::string textBody;
};

// What the relay is given: the envelope and the message text (CR LF lines).
struct ComposedMail {
  std::string envelopeFrom;  // empty: the null sender
  std::vector<std::string> recipients;
  std::string text;
};

// Longest address and header value accepted. An address is bounded by SMTP's path limit; a header
// value must stay well inside a message line of 998 characters.
inline constexpr size_t kMaxAddressLength = 254;
inline constexpr size_t kMaxHeaderLength = 900;

// A single plain address: one "@" with text on both sides, at most kMaxAddressLength bytes, no
// blank or control character and none of , ; < >.
bool isPlainAddress(std::string_view address);

// Checks every field and writes the mail: Date, From, To, Cc, Reply-To, Sender, Subject (empty
// ones left out; Bcc only in the envelope), then a text body, an HTML body, or both as
// multipart/alternative, each in base64. False with the reason when a field is refused: a
// recipient that is not a plain address, a header with CR, LF or NUL or past its length, an
// address list entry that holds no plain address. Nothing a field holds can add a header or a
// recipient.
bool composeMail(const MailContent& mail, std::time_t date, ComposedMail& out, std::string& error);

}  // namespace platform
