// InetAddr: host texts, byte orders and the dotted text.
#include "runtime/InetAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct HostCase {
  const char* host;
  bool resolved;
  const char* dotted;
};

// "no..such-host" has an empty label, so the lookup fails without asking a name server.
constexpr HostCase kHostCases[] = {
    {"*", true, "0.0.0.0"},
    {"127.0.0.1", true, "127.0.0.1"},
    {"10.20.30.40", true, "10.20.30.40"},
    {"localhost", true, "127.0.0.1"},
    {"1.2.3.999", false, "0.0.0.0"},
    {"no..such-host", false, "0.0.0.0"},
    {"", false, "0.0.0.0"},
};

}  // namespace

TEST(InetAddr, ReadsHostTexts) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.host);
    InetAddr address(c.host, 8000);
    EXPECT_EQ(address.resolved(), c.resolved);
    EXPECT_EQ(std::string(address.toString().c_str()), c.dotted);
    // inet_addr returns network byte order, so getAddress() does too, while getPort() is in host
    // order and getNetPort() is the swapped form for a sockaddr.
    EXPECT_EQ(address.getAddress(), inet_addr(c.dotted));
    EXPECT_EQ(address.getPort(), 8000);
    EXPECT_EQ(address.getNetPort(), htons(8000));
  }
}

TEST(InetAddr, TheAnyAddressIsZero) {
  // Binding it listens on every interface.
  EXPECT_EQ(InetAddr("*", 8000).getAddress(), htonl(INADDR_ANY));
  EXPECT_EQ(InetAddr("*", 8000).toSockaddr().sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(InetAddr, SockaddrRoundTrip) {
  // 65535 is the highest port and would turn negative in a signed 16-bit field.
  InetAddr address("192.168.1.77", 65535);
  sockaddr_in raw = address.toSockaddr();
  EXPECT_EQ(raw.sin_family, AF_INET);
  EXPECT_EQ(raw.sin_port, htons(65535));
  EXPECT_EQ(raw.sin_addr.s_addr, inet_addr("192.168.1.77"));
  InetAddr back(raw);
  // An address built from a sockaddr_in has no host text to look up and counts as resolved.
  EXPECT_TRUE(back.resolved());
  EXPECT_EQ(back.getAddress(), address.getAddress());
  EXPECT_EQ(back.getPort(), 65535);
  EXPECT_EQ(std::string(back.toString().c_str()), "192.168.1.77");
}
