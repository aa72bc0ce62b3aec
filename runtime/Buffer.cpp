// Buffer: resizing storage, appending, reading from the front, bounded searching.
#include "runtime/Buffer.h"

#include <cstdlib>
#include <cstring>

Buffer::~Buffer() { std::free(begin_); }

uint32_t Buffer::append(const void* data, uint32_t n) {
  uint32_t held = size();
  if (n == 0 || n > UINT32_MAX - held || !resize(held + n)) return 0;
  std::memcpy(begin_ + held, data, n);
  return n;
}

uint32_t Buffer::read(void* dest, uint32_t n) {
  if (n > size()) return 0;
  uint32_t rest = size() - n;
  if (dest != nullptr && n > 0) std::memcpy(dest, begin_, n);
  if (rest > 0) std::memmove(begin_, begin_ + n, rest);
  // A refused shrink keeps the larger block, and the content is still right.
  if (!resize(rest)) end_ = begin_ + rest;
  return n;
}

int64_t Buffer::find(const char* text, uint32_t from) const {
  uint32_t held = size();
  if (from > held) return -1;
  if (begin_ == nullptr) return 0;
  const char* start = begin_ + from;
  size_t searched = ::strnlen(start, held - from);
  size_t length = std::strlen(text);
  const void* match = ::memmem(start, searched, text, length);
  if (match == nullptr) return 0;
  return static_cast<const char*>(match) - begin_ + static_cast<int64_t>(length);
}

bool Buffer::resize(uint32_t newSize) {
  if (newSize == 0) {
    std::free(begin_);
    begin_ = end_ = nullptr;
    capacity_ = 0;
    return true;
  }
  // realloc moves large blocks by remapping their pages, so a response collected in many small
  // appends is not copied over and over.
  char* storage = static_cast<char*>(std::realloc(begin_, newSize));
  if (storage == nullptr) return false;
  begin_ = storage;
  end_ = storage + newSize;
  capacity_ = newSize;
  return true;
}
