// InetAddr: an IPv4 address and port, as the sockets bind, connect and report them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "runtime/HVNString.h"

// Both parts are held in network byte order, as the socket calls take them.
class InetAddr {
 public:
  // host: "*" (any address: every interface), a dotted address, or a name whose first IPv4
  // address is taken. A text that gives no address leaves the address 0 and resolved() false;
  // callers that bind or connect refuse it rather than use every interface.
  InetAddr(const char* host, uint16_t port);
  // The address of an accepted or bound socket.
  explicit InetAddr(const sockaddr_in& address);
  virtual ~InetAddr() = default;

  uint16_t getPort() const;  // host order
  uint16_t getNetPort() const { return port_; }
  uint32_t getAddress() const { return address_; }
  bool resolved() const { return resolved_; }
  // The dotted text of the address.
  HVNString toString() const;
  // The dotted address and the port, as "192.0.2.1:8080".
  std::string endpointText() const;
  sockaddr_in toSockaddr() const;

 private:
  uint16_t port_;
  uint32_t address_ = 0;
  bool resolved_ = false;
};
