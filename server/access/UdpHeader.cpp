// UdpHeader: reading and writing the big-endian header.
#include "server/access/UdpHeader.h"

namespace {

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t read32(const uint8_t* at) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would not
  // fit when shifted by 24.
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

void write16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void write32(uint8_t* at, uint32_t value) {
  write16(at, static_cast<uint16_t>(value >> 16));
  write16(at + 2, static_cast<uint16_t>(value));
}

}  // namespace

bool UdpHeader::read(const uint8_t* bytes, uint32_t received, UdpHeader& header) {
  // Comes first because the reads below reach byte 15.
  if (received < kSize) return false;
  if (read16(bytes) != kMagic || read16(bytes + 2) != kVersion) return false;
  header.length = read16(bytes + 4);
  header.type = read16(bytes + 6);
  header.sessionId = read32(bytes + 8);
  header.value = read32(bytes + 12);
  // The fields are already filled in when this fails, so they count only after true; a 20-byte
  // datagram must state 20.
  return header.length == received && header.type <= kHighestType;
}

void UdpHeader::write(uint8_t* bytes) const {
  write16(bytes, kMagic);
  write16(bytes + 2, kVersion);
  // Written as it stands: a packet with a payload needs length set beforehand.
  write16(bytes + 4, length);
  write16(bytes + 6, type);
  write32(bytes + 8, sessionId);
  write32(bytes + 12, value);
}
