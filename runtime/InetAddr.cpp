// InetAddr: parsing and looking up host texts, and the dotted text of an address.
#include "runtime/InetAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>

namespace {

// The first IPv4 address of a host name; false when the name does not resolve.
bool lookUp(const char* host, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

InetAddr::InetAddr(const char* host, uint16_t port) : port_(htons(port)) {
  if (host[0] == '*') {
    resolved_ = true;  // INADDR_ANY is 0 in either byte order
  } else if (std::isdigit(static_cast<unsigned char>(host[0]))) {
    // inet_aton reads the forms inet_addr does but tells a bad text from 255.255.255.255.
    in_addr parsed{};
    resolved_ = ::inet_aton(host, &parsed) != 0;
    if (resolved_) address_ = parsed.s_addr;
  } else {
    resolved_ = lookUp(host, address_);
  }
}

InetAddr::InetAddr(const sockaddr_in& address)
    : port_(address.sin_port), address_(address.sin_addr.s_addr), resolved_(true) {}

uint16_t InetAddr::getPort() const { return ntohs(port_); }

HVNString InetAddr::toString() const {
  in_addr address{};
  address.s_addr = address_;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return HVNString(text);
}

std::string InetAddr::endpointText() const {
  return std::string(toString().c_str()) + ":" + std::to_string(getPort());
}

sockaddr_in InetAddr::toSockaddr() const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port_;
  address.sin_addr.s_addr = address_;
  return address;
}
