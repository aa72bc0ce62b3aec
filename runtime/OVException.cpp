// OVException: owned text and code.
#include "runtime/OVException.h"

#include <cstring>

namespace {
// Gives every exception its own heap copy of its text, so the buffer passed in need not outlive
// the throw; null stays null until getMessage substitutes a placeholder.
char* copyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}
}  // namespace

OVException::OVException(const char* text) : message_(copyText(text)) {}

OVException::OVException(int code, const char* text) : message_(copyText(text)), code_(code) {}

OVException::OVException(const OVException& other)
    : message_(copyText(other.message_)), code_(other.code_) {}

OVException& OVException::operator=(const OVException& other) {
  if (this != &other) {
    setMessage(other.message_);
    code_ = other.code_;
  }
  return *this;
}

OVException::~OVException() { delete[] message_; }

const char* OVException::getMessage() const { return message_ != nullptr ? message_ : "*VOID*"; }

int OVException::getCode() const { return code_; }

void OVException::setMessage(const char* text) {
  // Copying before deleting keeps the old text when the allocation throws, and allows text to
  // point into the current message.
  char* copy = copyText(text);
  delete[] message_;
  message_ = copy;
}
