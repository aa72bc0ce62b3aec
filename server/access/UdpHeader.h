// UdpHeader: the 16-byte header that begins every datagram of the UDP client protocol.
#pragma once

#include <cstdint>

// Every field is unsigned and big-endian:
//   0 magic "KX" | 2 version 4 | 4 length of the whole datagram | 6 type | 8 session id |
//   12 value: a sequence number, an error code (bytes 12-13) or an address, by type.
// No sockets here: the interface reads and writes its datagrams through this alone.
struct UdpHeader {
  enum Type : uint16_t {
    kData = 0,
    kAck = 1,
    kError = 2,
    kSessionRequest = 6,
    kSessionReply = 7,
    kKeepAlive = 8,
    kKeepAliveReply = 9,
  };
  enum ErrorCode : uint16_t { kNotHandled = 1, kUnknownSession = 2 };

  static constexpr uint16_t kMagic = 0x4B58;
  static constexpr uint16_t kVersion = 4;
  static constexpr uint32_t kSize = 16;
  static constexpr uint16_t kHighestType = kKeepAliveReply;

  // The header of a received datagram. False, and the datagram is to be dropped, unless the
  // magic and version are right, the length is at least kSize and equals the bytes received,
  // and the type is at most kHighestType.
  static bool read(const uint8_t* bytes, uint32_t received, UdpHeader& header);
  // The value of an error packet: the code in bytes 12-13, bytes 14-15 zero.
  static uint32_t errorValue(ErrorCode code) { return uint32_t{code} << 16; }

  // Writes the kSize bytes, magic and version included.
  void write(uint8_t* bytes) const;

  uint16_t length = kSize;
  uint16_t type = kData;
  uint32_t sessionId = 0;
  uint32_t value = 0;
};
