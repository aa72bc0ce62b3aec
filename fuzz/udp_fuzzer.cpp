// Fuzz target: a UDP client's datagram, its header through UdpHeader::read and a data packet's
// payload through MessageFactory::createFromBuffer, as the UDP interface reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "server/access/UdpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The interface receives at most 8192 bytes; the length field has 16 bits.
  if (size > UINT16_MAX) return 0;
  UdpHeader header;
  if (!UdpHeader::read(data, static_cast<uint32_t>(size), header)) return 0;
  // A header that was taken is exactly what its fields write again.
  fuzz::require(header.length == size && header.type <= UdpHeader::kHighestType);
  uint8_t written[UdpHeader::kSize];
  header.write(written);
  fuzz::require(std::memcmp(written, data, UdpHeader::kSize) == 0);
  if (header.type != UdpHeader::kData) return 0;
  const MessageFactory factory;
  fuzz::MessagePtr message(factory.createFromBuffer(data + UdpHeader::kSize,
                                                    static_cast<int32_t>(size - UdpHeader::kSize)));
  if (message != nullptr) fuzz::exercise(factory, *message);
  return 0;
}
