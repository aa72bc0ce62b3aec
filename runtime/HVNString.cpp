// HVNString and NoCaseHVNString: shared buffers, building text, search and XML escaping.
#include "runtime/HVNString.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/XmlEscape.h"

namespace {

// A string whose range was replaced gets room for at least this many characters, so a later
// format of a short text fits at its first try.
constexpr uint32_t kMinReplaceRoom = 32;

// Case-insensitive strstr, except that an empty haystack never matches, not even an empty needle.
const char* stristr(const char* haystack, const char* needle) {
  for (const char* h = haystack; *h != '\0'; ++h) {
    const char* a = h;
    const char* b = needle;
    while (*b != '\0' && std::tolower(static_cast<unsigned char>(*a)) ==
                             std::tolower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*b == '\0') return h;
  }
  return nullptr;
}

}  // namespace

HVNString::StringBuffer* HVNString::StringBuffer::create(uint32_t n) {
  if (n == 0) {
    // Made once and never freed, so a long-lived record of empty fields allocates nothing.
    static StringBuffer* const empty = allocate(0);
    empty->addRef();
    return empty;
  }
  return allocate(n);
}

HVNString::StringBuffer* HVNString::StringBuffer::allocate(uint32_t n) {
  void* memory = ::operator new(sizeof(StringBuffer) + n + 1);
  return new (memory) StringBuffer(n + 1);
}

HVNString::StringBuffer::StringBuffer(uint32_t capacity)
    : data_(reinterpret_cast<char*>(this + 1)), capacity_(capacity) {
  data_[0] = '\0';
}

void HVNString::StringBuffer::release() {
  // acq_rel: the deleting thread must see every other owner's last reads completed.
  if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~StringBuffer();
    ::operator delete(this);
  }
}

HVNString::HVNString(int n)
    : buffer_(StringBuffer::create(static_cast<uint32_t>(std::max(n, 0)))) {}

HVNString::HVNString(const char* text, int count) {
  if (text == nullptr) text = "";
  const size_t n = count < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(count));
  buffer_ = StringBuffer::create(static_cast<uint32_t>(count < 0 ? n : static_cast<size_t>(count)));
  if (n == 0) return;  // a new buffer holds the empty text already; a shared one is not written
  std::memcpy(buffer_->data_, text, n);
  buffer_->data_[n] = '\0';
  buffer_->length_ = static_cast<uint32_t>(n);
}

HVNString::HVNString(const HVNString& other) : buffer_(other.buffer_) { buffer_->addRef(); }

HVNString& HVNString::operator=(const HVNString& other) {
  other.buffer_->addRef();  // before the release, so self-assignment keeps the buffer alive
  adopt(other.buffer_);
  return *this;
}

HVNString::~HVNString() { buffer_->release(); }

void HVNString::adopt(StringBuffer* buffer) {
  buffer_->release();
  buffer_ = buffer;
}

int HVNString::compare(const HVNString& other) const { return std::strcmp(c_str(), other.c_str()); }

uint32_t HVNString::find(const HVNString& needle, uint32_t start) const {
  if (start > length()) return kNotFound;
  const char* hit = std::strstr(c_str() + start, needle.c_str());
  return hit != nullptr ? static_cast<uint32_t>(hit - c_str()) : kNotFound;
}

HVNString& HVNString::operator+=(const HVNString& other) {
  // Both lengths are read and the new buffer filled before the old one is released, so
  // appending a string to itself (or to a string sharing its buffer) reads intact text.
  const uint32_t length = this->length();
  const uint32_t otherLength = other.length();
  // Sized to the combined text, its NUL and one spare byte.
  StringBuffer* buffer = StringBuffer::create(length + otherLength + 1);
  std::memcpy(buffer->data_, c_str(), length);
  std::memcpy(buffer->data_ + length, other.c_str(), otherLength);
  buffer->data_[length + otherLength] = '\0';
  buffer->length_ = length + otherLength;
  adopt(buffer);
  return *this;
}

HVNString operator+(const HVNString& a, const HVNString& b) {
  HVNString sum(a);
  sum += b;
  return sum;
}

void HVNString::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vformat(fmt, args);
  va_end(args);
}

void HVNString::vformat(const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  // The capacity doubles from the current one until the text fits. The text goes into a new
  // buffer and the old one is released only afterwards, because an argument may point into it.
  // A formatting error (negative result) leaves the text empty.
  uint32_t capacity = this->capacity();
  while (needed >= 0 && static_cast<uint32_t>(needed) >= capacity) capacity = capacity * 2 + 1;
  StringBuffer* buffer = StringBuffer::create(capacity - 1);
  if (needed > 0) {
    std::vsnprintf(buffer->data_, capacity, fmt, args);
    // A "%c" of 0 writes a NUL inside the text: the text ends there, as every reader sees it.
    buffer->length_ = static_cast<uint32_t>(::strnlen(buffer->data_, needed));
  }
  adopt(buffer);
}

void HVNString::clipRange(uint32_t& position, uint32_t& count) const {
  position = std::min(position, length());
  count = std::min(count, length() - position);
}

HVNString::SubString HVNString::substr(uint32_t position, uint32_t count) {
  return SubString(this, position, count);
}

HVNString HVNString::substr(uint32_t position, uint32_t count) const {
  clipRange(position, count);
  return HVNString(c_str() + position, static_cast<int>(count));
}

void HVNString::replaceRange(uint32_t position, uint32_t count, const HVNString& text) {
  clipRange(position, count);
  const uint32_t length = this->length();
  const uint32_t textLength = text.length();
  const uint32_t tailLength = length - position - count;
  StringBuffer* buffer =
      StringBuffer::create(std::max(length + textLength + 1 - count, kMinReplaceRoom));
  std::memcpy(buffer->data_, c_str(), position);
  std::memcpy(buffer->data_ + position, text.c_str(), textLength);
  std::memcpy(buffer->data_ + position + textLength, c_str() + position + count, tailLength);
  buffer->length_ = position + textLength + tailLength;
  buffer->data_[buffer->length_] = '\0';
  adopt(buffer);
}

HVNString HVNString::escapeXml() const {
  uint32_t escapedLength = 0;
  for (const char* p = c_str(); *p != '\0'; ++p) {
    const char* entity = xmlEscapeOf(*p);
    escapedLength += entity != nullptr ? static_cast<uint32_t>(std::strlen(entity)) : 1;
  }
  if (escapedLength == 0) return HVNString(0);
  HVNString escaped(static_cast<int>(escapedLength));
  // One pass, so the ampersands of the entities written are never escaped again.
  char* out = escaped.buffer_->data_;
  for (const char* p = c_str(); *p != '\0'; ++p) {
    const char* entity = xmlEscapeOf(*p);
    if (entity == nullptr) {
      *out++ = *p;
    } else {
      out = stpcpy(out, entity);  // POSIX, from <cstring>
    }
  }
  *out = '\0';
  escaped.buffer_->length_ = escapedLength;
  return escaped;
}

HVNString::SubString::operator HVNString() const {
  return static_cast<const HVNString&>(*string_).substr(position_, count_);
}

void HVNString::SubString::operator=(const HVNString& text) {
  string_->replaceRange(position_, count_, text);
}

void HVNString::SubString::operator=(const SubString& other) {
  *this = static_cast<HVNString>(other);
}

bool operator==(const HVNString& a, const HVNString& b) { return a.compare(b) == 0; }

bool operator!=(const HVNString& a, const HVNString& b) { return a.compare(b) != 0; }

int NoCaseHVNString::compare(const HVNString& other) const {
  return strcasecmp(c_str(), other.c_str());
}

uint32_t NoCaseHVNString::find(const HVNString& needle, uint32_t start) const {
  if (start > length()) return kNotFound;
  const char* hit = stristr(c_str() + start, needle.c_str());
  return hit != nullptr ? static_cast<uint32_t>(hit - c_str()) : kNotFound;
}
