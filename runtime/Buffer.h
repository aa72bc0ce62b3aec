// Buffer: a byte buffer filled at the end and emptied from the front, sized to its content.
#pragma once

#include <cstdint>

// The storage always holds exactly the content: every append and every removal resizes it, so
// capacity() equals size() (both 0 for a new or emptied buffer). Not thread-safe.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  virtual ~Buffer();

  uint32_t size() const { return static_cast<uint32_t>(end_ - begin_); }
  uint32_t capacity() const { return capacity_; }

  // Appends n bytes; returns n, or 0 (nothing changed) when memory runs out or the size would
  // pass 4 GiB.
  uint32_t append(const void* data, uint32_t n);
  // Copies the first n bytes to dest (unless it is null) and removes them; returns n. More bytes
  // than the buffer holds: returns 0 and changes nothing.
  uint32_t read(void* dest, uint32_t n);
  // As read, without copying.
  uint32_t consume(uint32_t n) { return read(nullptr, n); }
  // Searches text from offset `from` as strstr does, within the content only: the search ends at
  // the first NUL byte or at the end of the content, whichever comes first. Returns the offset
  // just past the match, 0 when there is none, -1 when from is beyond the size.
  int64_t find(const char* text, uint32_t from) const;
  // The byte at offset; offset may be size() (one past the end), not more.
  char* at(uint32_t offset) { return begin_ + offset; }
  const char* at(uint32_t offset) const { return begin_ + offset; }

 private:
  // Makes the storage exactly newSize bytes, keeping the first newSize bytes of the content;
  // false when memory runs out (nothing changed).
  bool resize(uint32_t newSize);

  char* begin_ = nullptr;  // null while nothing is stored
  char* end_ = nullptr;
  uint32_t capacity_ = 0;
};
