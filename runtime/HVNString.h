// HVNString, the system's string type, and NoCaseHVNString, its case-insensitive variant.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

// A handle to a shared, reference-counted text buffer. Copies share the buffer; a change builds a
// new buffer and releases the old one, so other strings sharing it keep the old text. A buffer is
// never written once another string can see it, which makes reading a shared string (c_str,
// length) and copying or destroying strings that share a buffer safe from any thread. Changing
// one string object, or reading it while another thread changes it, needs the owner's lock.
class HVNString {
 public:
  class SubString;

  // What find returns when the needle does not occur.
  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;

  // The empty text with room for 32 characters.
  HVNString() : HVNString(32) {}
  // The empty text with room for n characters (a negative n counts as 0).
  explicit HVNString(int n);
  // A copy of text, or of its first count characters when count is not negative (stopping early
  // at a NUL); the buffer has room for count characters. A null text is the empty text.
  HVNString(const char* text, int count = -1);
  HVNString(const HVNString& other);
  HVNString& operator=(const HVNString& other);
  virtual ~HVNString();

  // Valid while this string lives and is not changed.
  const char* c_str() const { return buffer_->data_; }
  uint32_t length() const { return buffer_->length_; }
  // Bytes allocated for the text, the terminating NUL included.
  uint32_t capacity() const { return buffer_->capacity_; }
  // No bounds check: i must not exceed the length (index length gives the NUL).
  char operator[](uint32_t i) const { return buffer_->data_[i]; }

  // Negative, zero or positive as strcmp.
  virtual int compare(const HVNString& other) const;
  // Position of the first occurrence of needle at or after start, or kNotFound; a start beyond
  // the length finds nothing.
  virtual uint32_t find(const HVNString& needle, uint32_t start) const;

  HVNString& operator+=(const HVNString& other);
  // Replace the whole text by the printf-style formatting of the arguments, which may point
  // into this string's own text.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vformat(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

  // The range [position, position + count), clipped to the text. The proxy converts to a copy of
  // the range; assigning to it replaces the range in this string.
  SubString substr(uint32_t position, uint32_t count);
  HVNString substr(uint32_t position, uint32_t count) const;

  // A new string escaped for XML text or an attribute value as the XML writer escapes
  // (xmlEscapeOf); this string is unchanged.
  HVNString escapeXml() const;

 private:
  // The characters follow the buffer in its own allocation: one allocation per text.
  class StringBuffer {
   public:
    // Room for n characters, holding the empty text. With n == 0 it is the one shared empty
    // buffer: a text without room is never written, so every such string may share it.
    static StringBuffer* create(uint32_t n);
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;

    void addRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the buffer when the last string lets go of it.
    void release();

    // Set once the text is written, before the buffer can be shared; never written on a read.
    uint32_t length_ = 0;
    std::atomic<int32_t> refcount_{1};
    char* data_;
    uint32_t capacity_;  // bytes of data_, the NUL included

   private:
    static StringBuffer* allocate(uint32_t n);
    explicit StringBuffer(uint32_t capacity);
    ~StringBuffer() = default;
  };

  // Takes a freshly written buffer in place of the current one.
  void adopt(StringBuffer* buffer);
  void clipRange(uint32_t& position, uint32_t& count) const;
  void replaceRange(uint32_t position, uint32_t count, const HVNString& text);

  StringBuffer* buffer_;  // never null
};

// A temporary designating a range of a string; use it at once, while the string is unchanged.
class HVNString::SubString {
 public:
  // Converts implicitly, so `HVNString part = s.substr(1, 2);` reads naturally.
  operator HVNString() const;
  void operator=(const HVNString& text);
  // Replaces by the other range's text (rather than copying the proxy).
  void operator=(const SubString& other);

 private:
  friend class HVNString;
  SubString(HVNString* string, uint32_t position, uint32_t count)
      : string_(string), position_(position), count_(count) {}

  HVNString* string_;
  uint32_t position_;
  uint32_t count_;
};

// The left operand decides how to compare: a NoCaseHVNString on the left ignores case.
bool operator==(const HVNString& a, const HVNString& b);
bool operator!=(const HVNString& a, const HVNString& b);
// a's text followed by b's.
HVNString operator+(const HVNString& a, const HVNString& b);

// The key type of lookups that match names without regard to letter case.
class NoCaseHVNString : public HVNString {
 public:
  using HVNString::HVNString;
  NoCaseHVNString() = default;
  // Shares other's buffer.
  NoCaseHVNString(const HVNString& other) : HVNString(other) {}

  // As strcasecmp.
  int compare(const HVNString& other) const override;
  // Ignores case. An empty rest of the text (from start on) never matches, not even an empty
  // needle; otherwise an empty needle matches at start.
  uint32_t find(const HVNString& needle, uint32_t start) const override;
};
