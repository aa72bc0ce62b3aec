// MailComposer: field checks, address lists, the MIME structure and base64 bodies.
#include "platform/MailComposer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

// Base64 output and the other header texts never hold "=_", so no body can contain it.
constexpr char kBoundary[] = "=_vessik_alternative";
// A multiple of four, since base64() breaks lines only between groups of four digits: 19 groups,
// carrying 57 input bytes, fill one line.
constexpr size_t kBase64LineLength = 76;

// The cast matters where char is signed: byte 0xE9 would be negative there and pass as ASCII.
// Empty text counts as ASCII.
bool isAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The configuration's texts are Latin-1 unless they read as UTF-8 (an XML document's own
// encoding), which a Latin-1 text with accents almost never does.
bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE9 >> 4
    // is 14, so three. A byte that can't lead gives 0.
    const size_t length = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
    // Must come before the inner loop, which reads up to text[i + length - 1].
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      // Continuation bytes are 0x80 to 0xBF. Latin-1 "été" (E9 74 E9) fails here: E9 announces
      // three bytes, but 0x74 >> 6 is 1.
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += length;
  }
  return true;
}

// ASCII is tested first because plain ASCII also passes isUtf8().
const char* charsetOf(std::string_view text) {
  if (isAsciiText(text)) return "us-ascii";
  return isUtf8(text) ? "utf-8" : "iso-8859-1";
}

// A lineLength of 0 gives one unbroken line, as encodeSubject() needs inside an encoded word.
std::string base64(std::string_view bytes, size_t lineLength) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Up to three bytes are packed from the top of 24 bits and missing ones stay zero. A lone "M"
    // (0x4D) gives the digits 19 and 16, then two pads: "TQ==".
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    const std::array<char, 4> quad = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                                      i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=',
                                      i + 2 < bytes.size() ? kDigits[group & 63] : '='};
    out.append(quad.data(), quad.size());
    column += 4;
    // No break follows the last group, so the caller decides how the text ends; bodyPart() adds
    // its own CR LF.
    if (lineLength != 0 && column >= lineLength && i + 3 < bytes.size()) {
      out += "\r\n";
      column = 0;
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Returns false in every case, so that a check can set its reason and leave in one statement.
bool refuse(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

// A header value from the configuration or a viewer: no line break can end the header early.
bool checkHeader(const char* name, std::string_view value, std::string& error) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return refuse(error, std::string("The ") + name + " field holds a line break or a NUL");
  }
  if (value.size() > kMaxHeaderLength) {
    return refuse(error, std::string("The ") + name + " field is longer than " +
                             std::to_string(kMaxHeaderLength) + " characters");
  }
  return true;
}

// One entry of an address list: the text as given, trimmed, and the address it names.
struct ListEntry {
  std::string text;
  std::string address;
};

// Splits a list at "," and ";" that stand outside quoted strings (in which "\" quotes the next
// character) and angle brackets. An entry's address is what its brackets hold, or the whole entry
// without them. False for a quote or bracket left open, a second bracket, or text after one.
bool splitAddressList(std::string_view list, std::vector<ListEntry>& entries) {
  constexpr size_t kNone = std::string_view::npos;
  bool quoted = false;
  bool escaped = false;
  size_t start = 0;
  size_t open = kNone;
  size_t close = kNone;
  for (size_t at = 0; at <= list.size(); ++at) {
    const bool end = at == list.size();
    const char c = end ? ',' : list[at];
    if (quoted && !end) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (close != kNone && c != ',' && c != ';' && c != ' ' && c != '\t') return false;
    if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      if (open != kNone) return false;
      open = at;
    } else if (c == '>') {
      if (open == kNone || close != kNone) return false;
      close = at;
    } else if (c == ',' || c == ';') {
      if (quoted || (open != kNone && close == kNone)) return false;
      std::string text = trimmed(list.substr(start, at - start));
      if (!text.empty()) {
        std::string address =
            open != kNone ? std::string(list.substr(open + 1, close - open - 1)) : text;
        entries.push_back({std::move(text), std::move(address)});
      }
      start = at + 1;
      open = close = kNone;
    }
  }
  return true;
}

// An address list: each entry a plain address or "Name <address>", the name perhaps quoted. The
// entries go to the header as given (joined by ", "), their addresses to `addresses`.
bool readAddressList(const char* name, std::string_view list, std::string& header,
                     std::vector<std::string>& addresses, std::string& error) {
  if (!checkHeader(name, list, error)) return false;
  std::vector<ListEntry> entries;
  if (!splitAddressList(list, entries)) {
    return refuse(error, std::string("The ") + name + " field is malformed");
  }
  for (const ListEntry& entry : entries) {
    if (!isPlainAddress(entry.address)) {
      return refuse(error, std::string("The ") + name + " field holds an invalid address");
    }
    if (!header.empty()) header += ", ";
    header += entry.text;
    addresses.push_back(entry.address);
  }
  return true;
}

// ASCII goes as it is; anything else as encoded words of the text's charset, folded.
std::string encodeSubject(std::string_view subject) {
  if (isAsciiText(subject)) return std::string(subject);
  const std::string prefix = std::string("=?") + charsetOf(subject) + "?B?";
  std::string out;
  // 45 bytes divide by three, so each full piece becomes 60 digits and padding can occur only in
  // the last word.
  for (size_t i = 0; i < subject.size(); i += 45) {
    // The space after the break marks a continuation line; without it the next word would be read
    // as a new header.
    if (!out.empty()) out += "\r\n ";
    out += prefix + base64(subject.substr(i, 45), 0) + "?=";
  }
  return out;
}

// Day and month names come from fixed English tables, so the process locale can't change them.
// Time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string dateText(std::time_t date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&date, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Bodies keep their own line breaks: a lone LF becomes CR LF before encoding.
std::string withCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Looks back at the input, not at the output: "a\n\nb" gets a CR before both LFs, while an
    // existing CR LF stays as it is. A lone CR is kept too.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Writes the closing headers, the blank line that ends them, and the body. It therefore serves
// both as the tail of a single-body message and as one part after a boundary line.
std::string bodyPart(const char* type, std::string_view body) {
  const std::string lines = withCrLf(body);
  return std::string("Content-Type: ") + type + "; charset=" + charsetOf(lines) +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(lines, kBase64LineLength) +
         "\r\n";
}

// Does not check the value: callers pass only checked or generated text, and the only line breaks
// in it are the folds of encodeSubject().
void addHeader(std::string& text, const char* name, const std::string& value) {
  if (!value.empty()) text += std::string(name) + ": " + value + "\r\n";
}

}  // namespace

bool isPlainAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressLength) return false;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    // Also covers CR, LF and NUL, which matters for the recipient: composeMail() writes it to the
    // To header without checkHeader(). Bytes from 0x80 up pass.
    if (byte <= 0x20 || byte == 0x7F) return false;
    // These characters separate or bracket list entries, so one address can't be read as several.
    if (c == ',' || c == ';' || c == '<' || c == '>') return false;
  }
  const size_t at = address.find('@');
  return at != std::string_view::npos && at != 0 && at + 1 != address.size() &&
         address.find('@', at + 1) == std::string_view::npos;
}

bool composeMail(const MailContent& mail, std::time_t date, ComposedMail& out, std::string& error) {
  // Clears what an earlier mail left. After a refusal this may hold recipients but no text, so use
  // it only when the result is true.
  out = ComposedMail();
  if (!isPlainAddress(mail.to)) return refuse(error, "The recipient is not a single plain address");
  out.recipients.push_back(mail.to);
  std::string from, cc, replyTo, sender, bccIgnored;
  std::vector<std::string> fromAddresses, replyAddresses, senderAddresses;
  // The first refused field ends the chain and its reason is the one reported. Cc and Bcc both add
  // to the envelope's recipients, but the Bcc header text is dropped.
  if (!readAddressList("From", mail.from, from, fromAddresses, error) ||
      !readAddressList("Cc", mail.cc, cc, out.recipients, error) ||
      !readAddressList("Bcc", mail.bcc, bccIgnored, out.recipients, error) ||
      !readAddressList("Reply-To", mail.replyTo, replyTo, replyAddresses, error) ||
      !readAddressList("Sender", mail.sender, sender, senderAddresses, error) ||
      !checkHeader("Subject", mail.subject, error)) {
    return false;
  }
  if (senderAddresses.size() > 1)
    return refuse(error, "The Sender field holds more than one address");
  // Bounces go to whoever sends on the author's behalf, else to the first author.
  if (!senderAddresses.empty()) {
    out.envelopeFrom = senderAddresses.front();
  } else if (!fromAddresses.empty()) {
    // For a From of "Ann <a@x>, b@y" and no Sender this is a@x.
    out.envelopeFrom = fromAddresses.front();
  }

  std::string& text = out.text;
  addHeader(text, "Date", dateText(date));
  addHeader(text, "From", from);
  addHeader(text, "To", mail.to);
  addHeader(text, "Cc", cc);
  addHeader(text, "Reply-To", replyTo);
  addHeader(text, "Sender", sender);
  // The subject alone is encoded; the address headers go out as they were given.
  addHeader(text, "Subject", encodeSubject(mail.subject));
  text += "MIME-Version: 1.0\r\n";
  const bool hasHtml = !mail.htmlBody.empty();
  const bool hasText = !mail.textBody.empty();
  if (hasHtml && hasText) {
    text +=
        std::string("Content-Type: multipart/alternative; boundary=\"") + kBoundary + "\"\r\n\r\n";
    // The plainer part first: readers show the last one they can.
    text += std::string("--") + kBoundary + "\r\n" + bodyPart("text/plain", mail.textBody);
    text += std::string("--") + kBoundary + "\r\n" + bodyPart("text/html", mail.htmlBody);
    text += std::string("--") + kBoundary + "--\r\n";
  } else {
    // With both bodies empty this still writes a text/plain part, with nothing in it.
    text += hasHtml ? bodyPart("text/html", mail.htmlBody) : bodyPart("text/plain", mail.textBody);
  }
  return true;
}

}  // namespace platform
