// The bounded readers and writers of the binary message form and the visitors' list counts.
#include "messaging/WireFormat.h"

#include <atomic>
#include <cstring>

#include "runtime/Trace.h"

// Writes and reads the binary message form inside a bounded buffer, high byte first. Writes pass
// through put and reads through take, which advance only when the whole item fits; the first
// failure sticks, so later items fail too and a caller can check once after a sequence. List
// counts share one cap across sizing, signature and encoding, which keeps the three in step.
void WireWriter::put(const void* bytes, size_t count) {
  if (failed_ || count > static_cast<size_t>(capacity_ - used_)) {
    failed_ = true;
    return;
  }
  std::memcpy(buffer_ + used_, bytes, count);
  used_ += static_cast<int32_t>(count);
}

void WireWriter::u8(uint32_t value) {
  const uint8_t b = static_cast<uint8_t>(value);
  put(&b, 1);
}

void WireWriter::u16(uint32_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(b, sizeof b);
}

void WireWriter::u32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(b, sizeof b);
}

// The extra byte is the terminating zero, by which the reader finds the end.
void WireWriter::text(const HVNString& value) { put(value.c_str(), value.length() + 1u); }

const uint8_t* WireReader::take(size_t count) {
  // The position never passes the length, so the subtraction cannot go negative before the cast.
  if (failed_ || count > static_cast<size_t>(length_ - used_)) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* at = data_ + used_;
  used_ += static_cast<int32_t>(count);
  return at;
}

bool WireReader::u8(uint8_t& value) {
  const uint8_t* b = take(1);
  // On failure the caller's value is left as it was.
  if (b != nullptr) value = b[0];
  return b != nullptr;
}

bool WireReader::u16(uint16_t& value) {
  const uint8_t* b = take(2);
  if (b != nullptr) value = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return b != nullptr;
}

bool WireReader::u32(uint32_t& value) {
  const uint8_t* b = take(4);
  if (b != nullptr) {
    // Widened before shifting, since a byte of 128 or more shifted by 24 would overflow a signed
    // int.
    value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  return b != nullptr;
}

bool WireReader::text(HVNString& value) {
  if (failed_) return false;
  const size_t left = static_cast<size_t>(length_ - used_);
  // The search stops at the end of the data, so an unterminated text fails instead of running on.
  const void* nul = std::memchr(data_ + used_, '\0', left);
  if (nul == nullptr) {
    failed_ = true;
    return false;
  }
  const size_t textLength = static_cast<const uint8_t*>(nul) - (data_ + used_);
  // Takes the zero as well: "abc" has length 3 but uses 4 bytes.
  const uint8_t* at = take(textLength + 1);
  value = HVNString(reinterpret_cast<const char*>(at), static_cast<int>(textLength));
  return true;
}

int32_t readMessageType(const uint8_t* buffer, int32_t length) {
  uint16_t type = 0;
  // A buffer too short for the type gives 0.
  return unpack("2", buffer, length, type) < 0 ? 0 : type;
}

// These are the largest signed values of each width, because the decoder reads counts as signed.
int32_t listCountLimit(ListCount width) { return width == ListCount::k8Bits ? 127 : 32767; }

namespace {

int32_t cappedCount(int32_t entries, ListCount width) {
  const int32_t limit = listCountLimit(width);
  return entries < limit ? entries : limit;
}

}  // namespace

int32_t WireSizer::count(int32_t entries, ListCount width) {
  // The enum's numeric value serves as the count's size in bytes.
  size_ += static_cast<int32_t>(width);
  return cappedCount(entries, width);
}

int32_t WireSignature::count(int32_t entries, ListCount width) {
  text_ += width == ListCount::k8Bits ? '1' : '2';
  return cappedCount(entries, width);
}

int32_t WireEncoder::count(int32_t entries, ListCount width) {
  // With an 8-bit count, 200 entries become 127.
  const int32_t n = cappedCount(entries, width);
  if (n < entries) {
    // Said once per process: a flood of long lists must not fill the trace.
    static std::atomic<bool> told{false};
    // exchange returns the former value, so just one thread sees false and logs.
    if (!told.exchange(true)) {
      traceLog("Binary form: a list of " + std::to_string(entries) +
                   " entries is sent as its first " + std::to_string(n),
               1);
    }
  }
  if (width == ListCount::k8Bits) {
    writer_.u8(static_cast<uint32_t>(n));
  } else {
    writer_.u16(static_cast<uint32_t>(n));
  }
  // The caller must write this many entries, not the list's full length, or the reader loses its
  // place.
  return n;
}

int32_t WireDecoder::count(int32_t, ListCount width) {
  int32_t n = 0;
  if (width == ListCount::k8Bits) {
    uint8_t b = 0;
    // A byte of 0xFF becomes -1, which the last line turns into 0, as it does for a failed read.
    if (reader_.u8(b)) n = static_cast<int8_t>(b);
  } else {
    uint16_t h = 0;
    if (reader_.u16(h)) n = static_cast<int16_t>(h);
  }
  return n > 0 ? n : 0;
}
