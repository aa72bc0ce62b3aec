// Mail: the checks on addresses and headers, the message text, and sending to a real SMTP server
// on loopback, one that refuses and one that is down.
#include <gtest/gtest.h>

#include <string>

#include "platform/MailComposer.h"
#include "platform/MailTransport.h"
#include "tests/platform/SmtpSink.h"

using platform::ComposedMail;
using platform::MailContent;

namespace {

MailContent sampleMail() {
  MailContent mail;
  mail.to = "viewer@example.net";
  mail.from = "Quiz Night <quiz@example.com>";
  mail.replyTo = "answers@example.com";
  mail.subject = "You won";
  mail.textBody = "Well done.\nSee you next week.";
  mail.htmlBody = "<p>Well done.</p>";
  return mail;
}

// For mails that are meant to compose. The check is an EXPECT because an ASSERT cannot stand in a
// function that returns a value; after a failure the caller goes on with whatever out holds.
ComposedMail compose(const MailContent& mail) {
  ComposedMail out;
  std::string error;
  // The time 0 fixes the Date header at the start of 1970, so a test can compare it literally.
  EXPECT_TRUE(platform::composeMail(mail, 0, out, error)) << error;
  return out;
}

// Searches headers and bodies alike. A part that ends in "\r\n" also pins the end of its line, so
// nothing may follow the expected value there.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(MailComposerTest, APlainAddressIsOneAddressAndNothingElse) {
  // The address is a std::string, not a char pointer, so that a case can carry a NUL inside it.
  struct Case {
    std::string address;
    bool plain;
  };
  // The long address has 250 + 12 = 262 characters. The one with a NUL is built with its length,
  // 5; without it the string would end at the NUL and be "a@b", which is plain.
  const Case cases[] = {
      {"viewer@example.net", true},
      {"a@b", true},
      {std::string(250, 'a') + "@example.net", false},  // past the length bound
      {"viewer.example.net", false},
      {"@example.net", false},
      {"viewer@", false},
      {"a@b@c", false},
      {"a@b,c@d", false},
      {"a@b;c@d", false},
      {"Name <a@b>", false},
      {"a@b\r\nBcc: x@y", false},
      {"a@b\nx", false},
      {std::string("a@b\0c", 5), false},
      {"a b@c", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::isPlainAddress(c.address), c.plain) << c.address;
  }
}

TEST(MailComposerTest, RefusedFieldsSendNothing) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(MailContent&);
  };
  // Each case spoils one field of a mail that is otherwise good. The sender must be a single
  // address, though cc and bcc may hold lists, and an empty recipient is refused although an empty
  // reply-to is merely left out.
  const Case cases[] = {
      {"recipient with a header after it", [](MailContent& m) { m.to = "a@b\r\nBcc: x@y"; }},
      {"two recipients", [](MailContent& m) { m.to = "a@b, c@d"; }},
      {"recipient with a NUL", [](MailContent& m) { m.to = std::string("a@b\0", 4); }},
      {"no recipient", [](MailContent& m) { m.to = ""; }},
      {"subject with a line break", [](MailContent& m) { m.subject = "Hi\r\nBcc: x@y"; }},
      {"subject with a LF", [](MailContent& m) { m.subject = "Hi\nThere"; }},
      {"from with a line break", [](MailContent& m) { m.from = "q@x\nBcc: y@z"; }},
      {"cc entry without an address", [](MailContent& m) { m.cc = "friend"; }},
      {"reply-to unclosed", [](MailContent& m) { m.replyTo = "Me <me@x"; }},
      {"two senders", [](MailContent& m) { m.sender = "a@x, b@y"; }},
      {"subject too long", [](MailContent& m) { m.subject = std::string(1000, 's'); }},
  };
  for (const Case& c : cases) {
    MailContent mail = sampleMail();
    c.change(mail);
    ComposedMail out;
    std::string error;
    EXPECT_FALSE(platform::composeMail(mail, 0, out, error)) << c.what;
    // The error string is new for each case, so its text cannot be left over from an earlier one.
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(MailComposerTest, EmptyHeadersAreLeftOutAndBccStaysInTheEnvelope) {
  MailContent mail = sampleMail();
  mail.replyTo = "";
  mail.bcc = "hidden@example.org; other@example.org";
  mail.cc = "Copy <copy@example.org>";
  const ComposedMail out = compose(mail);
  // With no sender set, the envelope takes the address from From, without the display name.
  EXPECT_EQ(out.envelopeFrom, "quiz@example.com");
  // The order is fixed: the recipient first, then the cc entries, then the bcc entries, each
  // reduced to its bare address.
  EXPECT_EQ(out.recipients, (std::vector<std::string>{"viewer@example.net", "copy@example.org",
                                                      "hidden@example.org", "other@example.org"}));
  EXPECT_TRUE(contains(out.text, "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"));
  EXPECT_TRUE(contains(out.text, "Cc: Copy <copy@example.org>\r\n"));
  EXPECT_FALSE(contains(out.text, "Reply-To"));
  EXPECT_FALSE(contains(out.text, "Sender"));
  // The whole text is searched, so the address may appear neither in a Bcc header nor anywhere
  // else.
  EXPECT_FALSE(contains(out.text, "hidden"));
}

// Two bodies give a multipart message with both as alternatives. A single body becomes the message
// itself under its own content type, with no multipart wrapper.
TEST(MailComposerTest, TheBodiesDecideTheStructure) {
  MailContent both = sampleMail();
  EXPECT_TRUE(contains(compose(both).text, "Content-Type: multipart/alternative"));
  MailContent textOnly = sampleMail();
  textOnly.htmlBody = "";
  const std::string text = compose(textOnly).text;
  EXPECT_FALSE(contains(text, "multipart"));
  // The sample text holds nothing beyond ASCII, hence this charset.
  EXPECT_TRUE(contains(text, "Content-Type: text/plain; charset=us-ascii\r\n"));
  MailContent htmlOnly = sampleMail();
  htmlOnly.textBody = "";
  EXPECT_TRUE(contains(compose(htmlOnly).text, "Content-Type: text/html"));
}

// Entries part at "," and ";" only outside quoted display names and angle brackets.
TEST(MailComposerTest, AddressListsSplitOutsideQuotesAndAngleBrackets) {
  struct Case {
    const char* cc;
    const char* header;  // "" when the list is refused
    std::vector<std::string> addresses;
  };
  // The header is rebuilt from the parsed entries, not copied: " a@x ,, b@y ;" loses its empty
  // entries and outer spaces and comes out as "a@x, b@y". One malformed entry refuses the whole
  // mail.
  const Case cases[] = {
      {"\"Quiz, Night\" <q@example.com>", "\"Quiz, Night\" <q@example.com>", {"q@example.com"}},
      {"\"A; B\" <a@x>; c@y", "\"A; B\" <a@x>, c@y", {"a@x", "c@y"}},
      {"\"Say \\\"hi, there\\\"\" <a@x>, b@y",
       "\"Say \\\"hi, there\\\"\" <a@x>, b@y",
       {"a@x", "b@y"}},
      {"\"<not@this>\" <a@x>", "\"<not@this>\" <a@x>", {"a@x"}},
      {" a@x ,, b@y ;", "a@x, b@y", {"a@x", "b@y"}},
      {"\"Quiz, Night <q@example.com>", "", {}},  // a quote left open
      {"Name <a@x, b@y>", "", {}},                // a list inside the brackets
      {"Name <a@x> trailing", "", {}},
      {"Name a@x>", "", {}},
      {"A <a@x> <b@y>", "", {}},
  };
  for (const Case& c : cases) {
    MailContent mail = sampleMail();
    mail.cc = c.cc;
    ComposedMail out;
    std::string error;
    const bool composed = platform::composeMail(mail, 0, out, error);
    if (std::string(c.header).empty()) {
      EXPECT_FALSE(composed) << c.cc;
      continue;
    }
    ASSERT_TRUE(composed) << c.cc << ": " << error;
    EXPECT_TRUE(contains(out.text, "Cc: " + std::string(c.header) + "\r\n")) << out.text;
    // The To address comes before the cc entries in the envelope, so the expected list starts with
    // it.
    std::vector<std::string> expected{"viewer@example.net"};
    expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(out.recipients, expected) << c.cc;
  }
  // The sender of the whole mail too: its envelope address is the one in brackets.
  MailContent mail = sampleMail();
  mail.from = "\"Quiz, Night\" <q@example.com>";
  const ComposedMail out = compose(mail);
  EXPECT_EQ(out.envelopeFrom, "q@example.com");
  EXPECT_TRUE(contains(out.text, "From: \"Quiz, Night\" <q@example.com>\r\n"));
}

// A sender takes precedence over From in the envelope. With both empty the mail still composes,
// and its envelope sender is empty.
TEST(MailComposerTest, TheSenderIsTheEnvelopeSender) {
  MailContent mail = sampleMail();
  mail.sender = "Desk <desk@example.com>";
  EXPECT_EQ(compose(mail).envelopeFrom, "desk@example.com");
  mail.sender = "";
  mail.from = "";
  EXPECT_EQ(compose(mail).envelopeFrom, "");
}

TEST(MailTransportTest, TheRelayTakesTheMailWithItsHeadersAndBodies) {
  SmtpSink sink;
  // Port 0 is no valid relay setting, so going on would only produce misleading failures.
  ASSERT_NE(sink.port(), 0);
  platform::MailTransport transport(sink.relay());
  MailContent mail = sampleMail();
  mail.subject = "Gagn\xe9 !";  // Latin-1
  // SMTP ends a message with a line holding a single dot, so a leading dot is doubled on the wire
  // and halved again by the receiver. The sink must end up with exactly one, and with the bare LF
  // turned into CRLF.
  mail.textBody = ".a line that starts with a dot\n\xe9t\xe9";
  std::string error;
  ASSERT_TRUE(transport.send(mail, error)) << error;
  auto received = sink.nextMail();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->mailFrom, "quiz@example.com");
  EXPECT_EQ(received->recipients, std::vector<std::string>{"viewer@example.net"});
  EXPECT_EQ(received->header("From"), "Quiz Night <quiz@example.com>");
  EXPECT_EQ(received->header("To"), "viewer@example.net");
  EXPECT_EQ(received->header("Reply-To"), "answers@example.com");
  // The subject is not ASCII, so its 7 Latin-1 bytes travel as one base64 encoded word of 12
  // characters.
  EXPECT_EQ(received->header("Subject"), "=?iso-8859-1?B?R2FnbukgIQ==?=");
  // The parts are indexed below, so a wrong count has to end the test here. Plain text comes
  // before HTML, because mail readers prefer the last alternative they can show.
  ASSERT_EQ(received->parts.size(), 2u);
  EXPECT_EQ(received->parts[0].first, "text/plain");
  EXPECT_EQ(received->parts[0].second, ".a line that starts with a dot\r\n\xe9t\xe9");
  EXPECT_EQ(received->parts[1].first, "text/html");
  EXPECT_EQ(received->parts[1].second, "<p>Well done.</p>");
}

TEST(MailTransportTest, ARelayThatRefusesOrIsDownGivesAReason) {
  SmtpSink refusing(true);
  ASSERT_NE(refusing.port(), 0);
  // The refusing sink stays alive through the loop, so the first failure is an answer from a
  // server and the second a failed connection.
  for (const std::string& relay : {refusing.relay(), SmtpSink::downRelay()}) {
    platform::MailTransport transport(relay);
    std::string error;
    EXPECT_FALSE(transport.send(sampleMail(), error)) << relay;
    EXPECT_FALSE(error.empty()) << relay;
  }
}

TEST(MailTransportTest, ARefusedFieldNeverReachesTheRelay) {
  SmtpSink sink;
  ASSERT_NE(sink.port(), 0);
  platform::MailTransport transport(sink.relay());
  MailContent mail = sampleMail();
  mail.to = "viewer@example.net\r\nRCPT TO:<victim@example.org>";
  std::string error;
  EXPECT_FALSE(transport.send(mail, error));
  // The exact text shows that the refusal comes from the check on the recipient and not from an
  // SMTP reply.
  EXPECT_EQ(error, "The recipient is not a single plain address");
  // The next good mail is the first the relay sees.
  ASSERT_TRUE(transport.send(sampleMail(), error)) << error;
  auto received = sink.nextMail();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->recipients, std::vector<std::string>{"viewer@example.net"});
}

TEST(MailTransportTest, TheRelaySettingIsHostAndPort) {
  struct Case {
    const char* text;
    bool relay;
  };
  // 0 and 70000 lie outside the valid TCP ports; cut to 16 bits, 70000 would pass as 4464. An IPv6
  // address needs its brackets, since its own colons would otherwise blur where the port begins.
  const Case cases[] = {{"127.0.0.1:25", true},  {"mail.example.net:587", true},
                        {"[::1]:25", true},      {"127.0.0.1", false},
                        {"127.0.0.1:0", false},  {"127.0.0.1:70000", false},
                        {"a@b:25", false},       {"host/path:25", false},
                        {"host name:25", false}, {":25", false}};
  for (const Case& c : cases) EXPECT_EQ(platform::isMailRelay(c.text), c.relay) << c.text;
}
