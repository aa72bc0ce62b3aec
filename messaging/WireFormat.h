// The binary message form: bounded byte readers and writers, the signature-driven pack and
// unpack, and the field visitors that every message's binary description drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "runtime/HVNString.h"
#include "runtime/TLookupList.h"
#include "runtime/TPriorityQueue.h"

// Writes big-endian numbers and NUL-terminated texts into a buffer of fixed capacity. The first
// value that does not fit fails the writer for good; the values before it stay written.
class WireWriter {
 public:
  WireWriter(uint8_t* buffer, int32_t capacity)
      : buffer_(buffer), capacity_(capacity > 0 ? capacity : 0) {}
  // Low 8, 16 or 32 bits of value.
  void u8(uint32_t value);
  void u16(uint32_t value);
  void u32(uint32_t value);
  void text(const HVNString& value);
  bool failed() const { return failed_; }
  // Bytes written, or -1 once anything failed.
  int32_t result() const { return failed_ ? -1 : used_; }

 private:
  void put(const void* bytes, size_t count);
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t used_ = 0;
  bool failed_ = false;
};

// Reads what WireWriter writes from a peer's bytes, never past `length`: a text must find its
// NUL within the bytes left. The first value that does not fit fails the reader for good and
// leaves its target unchanged; targets read before it keep their values.
class WireReader {
 public:
  WireReader(const uint8_t* data, int32_t length) : data_(data), length_(length > 0 ? length : 0) {}
  bool u8(uint8_t& value);
  bool u16(uint16_t& value);
  bool u32(uint32_t& value);
  bool text(HVNString& value);
  bool failed() const { return failed_; }
  // Bytes consumed, or -1 once anything failed.
  int32_t result() const { return failed_ ? -1 : used_; }

 private:
  const uint8_t* take(size_t count);
  const uint8_t* data_;
  int32_t length_;
  int32_t used_ = 0;
  bool failed_ = false;
};

namespace wire_detail {

// Signature characters other than these take no value.
inline bool takesValue(char c) { return c == '1' || c == '2' || c == '4' || c == 's'; }

template <typename T>
bool packOne(WireWriter& w, char c, const T& value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    const auto bits = static_cast<uint32_t>(value);
    if (c == '1') w.u8(bits);
    if (c == '2') w.u16(bits);
    if (c == '4') w.u32(bits);
    return c != 's';
  } else {
    if (c != 's') return false;
    w.text(value);
    return true;
  }
}

template <typename T>
bool unpackOne(WireReader& r, char c, T& target) {
  if constexpr (std::is_integral_v<T>) {
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t word = 0;
    if (c == '1' && r.u8(b)) target = static_cast<T>(b);
    if (c == '2' && r.u16(h)) target = static_cast<T>(h);
    if (c == '4' && r.u32(word)) target = static_cast<T>(word);
    return c != 's';
  } else {
    if (c != 's') return false;
    r.text(target);
    return true;
  }
}

}  // namespace wire_detail

// Writes the values at the start of buffer in the order of signature ("1", "2", "4": the low
// 8, 16, 32 bits of an integer; "s": an HVNString and its NUL; any other character is skipped).
// Returns the bytes written, 0 for an empty signature, or -1 as soon as a field would end beyond
// capacity or a value does not suit its character.
template <typename... Values>
int32_t pack(const char* signature, uint8_t* buffer, int32_t capacity, const Values&... values) {
  WireWriter writer(buffer, capacity);
  const char* c = signature;
  bool suited = true;
  [[maybe_unused]] auto next = [&](const auto& value) {
    while (*c != '\0' && !wire_detail::takesValue(*c)) ++c;
    if (*c == '\0' || !suited || writer.failed()) return;
    suited = wire_detail::packOne(writer, *c++, value);
  };
  (next(values), ...);
  return suited ? writer.result() : -1;
}

// The inverse of pack: reads into the targets; returns the bytes consumed or -1.
template <typename... Targets>
int32_t unpack(const char* signature, const uint8_t* buffer, int32_t length, Targets&... targets) {
  WireReader reader(buffer, length);
  const char* c = signature;
  bool suited = true;
  [[maybe_unused]] auto next = [&](auto& target) {
    while (*c != '\0' && !wire_detail::takesValue(*c)) ++c;
    if (*c == '\0' || !suited || reader.failed()) return;
    suited = wire_detail::unpackOne(reader, *c++, target);
  };
  (next(targets), ...);
  return suited ? reader.result() : -1;
}

// The leading 16-bit type of a message's binary form; 0 when fewer than 2 bytes are given.
int32_t readMessageType(const uint8_t* buffer, int32_t length);

// A list's entry count travels as a signed number of this many bytes, so a list is carried
// intact only up to 127 (32767) entries; writers send no more than that.
enum class ListCount : int32_t { k8Bits = 1, k16Bits = 2 };
int32_t listCountLimit(ListCount width);

// The visitors below walk one message class's binary description:
//   template <class V, class Self> static void describeWire(V& v, Self& m);
// which calls v.int8 / v.int16 / v.int32 / v.text for each field in wire order, and for a list
// `int n = v.count(list.count(), width)` followed later by `v.entries(list, n, visitEntry)`.
// The same description gives the size, the bytes, the decoding and the signature string, so
// the size always equals what is written.

// Counts the bytes of the fields.
class WireSizer {
 public:
  template <typename T>
  void int8(const T&) {
    size_ += 1;
  }
  template <typename T>
  void int16(const T&) {
    size_ += 2;
  }
  template <typename T>
  void int32(const T&) {
    size_ += 4;
  }
  void text(const HVNString& value) { size_ += static_cast<int32_t>(value.length()) + 1; }
  int32_t count(int32_t entries, ListCount width);
  template <typename List, typename Visit>
  void entries(const List& list, int32_t n, Visit visit) {
    forFirst(list, n, [&](const auto& entry) { visit(*this, entry); });
  }
  int32_t size() const { return size_; }

  // Calls each(entry) for the first n entries of list.
  template <typename List, typename Each>
  static void forFirst(const List& list, int32_t n, Each each) {
    typename List::ConstIterator it(list);
    for (int32_t i = 0; i < n && !it.isDone(); ++i, it.Step()) each(it.iterator());
  }

 private:
  int32_t size_ = 0;
};

// Spells the description as a signature string ("4s11ss2..."), entries included.
class WireSignature {
 public:
  template <typename T>
  void int8(const T&) {
    text_ += '1';
  }
  template <typename T>
  void int16(const T&) {
    text_ += '2';
  }
  template <typename T>
  void int32(const T&) {
    text_ += '4';
  }
  void text(const HVNString&) { text_ += 's'; }
  int32_t count(int32_t entries, ListCount width);
  template <typename List, typename Visit>
  void entries(const List& list, int32_t n, Visit visit) {
    WireSizer::forFirst(list, n, [&](const auto& entry) { visit(*this, entry); });
  }
  const std::string& signature() const { return text_; }

 private:
  std::string text_;
};

// Writes the fields through a WireWriter.
class WireEncoder {
 public:
  WireEncoder(uint8_t* buffer, int32_t capacity) : writer_(buffer, capacity) {}
  template <typename T>
  void int8(const T& value) {
    writer_.u8(static_cast<uint32_t>(value));
  }
  template <typename T>
  void int16(const T& value) {
    writer_.u16(static_cast<uint32_t>(value));
  }
  template <typename T>
  void int32(const T& value) {
    writer_.u32(static_cast<uint32_t>(value));
  }
  void text(const HVNString& value) { writer_.text(value); }
  // Writes the count capped at the width's limit (and says so once in the trace when a list is
  // longer) and returns the number of entries to write.
  int32_t count(int32_t entries, ListCount width);
  template <typename List, typename Visit>
  void entries(const List& list, int32_t n, Visit visit) {
    WireSizer::forFirst(list, n, [&](const auto& entry) {
      if (!writer_.failed()) visit(*this, entry);
    });
  }
  int32_t result() const { return writer_.result(); }

 private:
  WireWriter writer_;
};

// Reads the fields through a WireReader: numbers into fields of any integral type (a signed
// field reads its value as signed), lists appended to the message's lists.
class WireDecoder {
 public:
  WireDecoder(const uint8_t* data, int32_t length) : reader_(data, length) {}
  template <typename T>
  void int8(T& target) {
    uint8_t value = 0;
    if (reader_.u8(value)) assign(target, value);
  }
  template <typename T>
  void int16(T& target) {
    uint16_t value = 0;
    if (reader_.u16(value)) assign(target, value);
  }
  template <typename T>
  void int32(T& target) {
    uint32_t value = 0;
    if (reader_.u32(value)) assign(target, value);
  }
  void text(HVNString& target) { reader_.text(target); }
  // Reads the signed count; a count of 0 or less reads no entries.
  int32_t count(int32_t ignored, ListCount width);
  // Reads n entries, each added to list when it was read whole: appended to a list, to a
  // lookup list only when its key is new (the first one wins), and to a priority queue under
  // its key, after the entries of an equal key.
  template <typename List, typename Visit>
  void entries(List& list, int32_t n, Visit visit) {
    for (int32_t i = 0; i < n && !reader_.failed(); ++i) {
      auto entry = blankEntry(&list);
      visit(*this, entry);
      if (!reader_.failed()) addEntry(list, entry);
    }
  }
  int32_t result() const { return reader_.result(); }

 private:
  // A signed field takes the value as a signed number of its wire width.
  template <typename T, typename Raw>
  static void assign(T& target, Raw raw) {
    if constexpr (std::is_signed_v<T>) {
      target = static_cast<T>(static_cast<std::make_signed_t<Raw>>(raw));
    } else {
      target = static_cast<T>(raw);
    }
  }
  template <typename T>
  static T blankEntry(TList<T>*) {
    return T{};
  }
  template <typename K, typename V>
  static LookupPair<K, V> blankEntry(TLookupList<K, V>*) {
    return LookupPair<K, V>(K(), V());
  }
  // A queue whose description carries no keys numbers its entries 1, 2, 3 after those held,
  // in the order read; a description that carries them overwrites the number.
  template <typename V, typename P>
  static PriorityData<V, P> blankEntry(TPriorityQueue<V, P>* queue) {
    if constexpr (std::is_integral_v<P>) {
      return PriorityData<V, P>(static_cast<P>(queue->count() + 1), V());
    } else {
      return PriorityData<V, P>(P(), V());
    }
  }
  template <typename T>
  static void addEntry(TList<T>& list, const T& entry) {
    list.append(entry);
  }
  template <typename K, typename V>
  static void addEntry(TLookupList<K, V>& list, const LookupPair<K, V>& entry) {
    if (!list.contains(entry.key)) list.insert(entry.key, entry.value);
  }
  template <typename V, typename P>
  static void addEntry(TPriorityQueue<V, P>& queue, const PriorityData<V, P>& entry) {
    queue.push(entry.value, entry.priority);
  }
  WireReader reader_;
};
