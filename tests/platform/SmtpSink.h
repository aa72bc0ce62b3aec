// Test helper: the SMTP sink of tests/e2e/smtp_sink.py as a child process, and the mails it took.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/Loopback.h"
#include "tests/runtime/ChildProcess.h"

struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> recipients;
  std::vector<std::pair<std::string, std::string>> headers;  // in their order
  std::vector<std::pair<std::string, std::string>> parts;    // content type, decoded body

  // The value of the first header of that name, or nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class SmtpSink {
 public:
  // refuse: every recipient is answered 550.
  explicit SmtpSink(bool refuse = false)
      : process_({"python3", VESSIK_SMTP_SINK, refuse ? "refuse" : "accept"}) {
    if (auto line = process_.readLine(); line && line->rfind("PORT ", 0) == 0) {
      port_ = std::stoi(line->substr(5));
    }
  }

  int port() const { return port_; }
  std::string relay() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next mail the sink takes, or nothing within the limit.
  std::optional<ReceivedMail> nextMail(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ReceivedMail mail;
    while (auto line = process_.readLine(limit)) {
      const size_t blank = line->find(' ');
      const std::string kind = line->substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : line->substr(blank + 1);
      if (kind == "END") return mail;
      if (kind == "MAIL-FROM") mail.mailFrom = rest;
      if (kind == "RCPT") mail.recipients.push_back(rest);
      if (kind == "HEADER") {
        const size_t colon = rest.find(": ");
        mail.headers.emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
      }
      if (kind == "PART") {
        const size_t space = rest.find(' ');
        mail.parts.emplace_back(rest.substr(0, space), fromHex(rest.substr(space + 1)));
      }
    }
    return std::nullopt;
  }

  // A loopback port where nothing listens: the relay is down.
  static std::string downRelay() {
    uint16_t port = 0;
    ::close(loopback::listenOn(&port));
    return "127.0.0.1:" + std::to_string(port);
  }

 private:
  static std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
  }

  ChildProcess process_;
  int port_ = 0;
};
