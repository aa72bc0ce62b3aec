// OVException: the one exception class of the server's own code.
#pragma once

#include <cstdint>

// Thrown by value, caught by reference. Holds a private copy of its text and a code whose
// meaning belongs to the thrower (0 unless the thrower gives one).
class OVException {
 public:
  explicit OVException(const char* text);
  OVException(int code, const char* text);
  OVException(const OVException& other);
  OVException& operator=(const OVException& other);
  virtual ~OVException();

  // The text; "*VOID*" when the exception was made without one.
  virtual const char* getMessage() const;
  virtual int getCode() const;

 protected:
  // Replaces the text by a copy of `text` (none when null).
  void setMessage(const char* text);

 private:
  char* message_ = nullptr;
  int32_t code_ = 0;
};
