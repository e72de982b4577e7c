#include "platform/base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace hg::netaddr {

namespace {

Reach classifyV4(const unsigned char a[4]) {
  const std::uint32_t v = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return Reach::Unspecified;
  if (in(0x7f000000, 8)) return Reach::Loopback;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16)) return Reach::Private;
  if (in(0xa9fe0000, 16)) return Reach::LinkLocal;
  if (in(0x64400000, 10)) return Reach::Shared;
  if (in(0xe0000000, 4)) return Reach::Multicast;
  if (in(0xf0000000, 4)) return Reach::Reserved;  // includes 255.255.255.255
  return Reach::Public;
}

Reach classifyV6(const unsigned char a[16]) {
  static const unsigned char zeros[12] = {0};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, zeros, 12) == 0) {
    // :: and ::1 are IPv6's own; other ::a.b.c.d carry an IPv4 address.
    std::uint32_t last = std::uint32_t(a[12]) << 24 | std::uint32_t(a[13]) << 16 | std::uint32_t(a[14]) << 8 | a[15];
    if (last == 0) return Reach::Unspecified;
    if (last == 1) return Reach::Loopback;
    return classifyV4(a + 12);
  }
  if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0) return classifyV4(a + 12);
  if (a[0] == 0xff) return Reach::Multicast;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return Reach::LinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return Reach::Private;
  if ((a[0] & 0xfe) == 0xfc) return Reach::UniqueLocal;
  return Reach::Public;
}

bool carriesV4(const unsigned char a[16]) {
  static const unsigned char zeros[12] = {0};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, zeros, 12) == 0) {
    std::uint32_t last = std::uint32_t(a[12]) << 24 | std::uint32_t(a[13]) << 16 | std::uint32_t(a[14]) << 8 | a[15];
    return last > 1;
  }
  return std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0;
}

std::string keyV4(const unsigned char a[4]) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a, buf, sizeof buf);
  return buf;
}

std::string keyV6(const unsigned char a[16]) {
  if (carriesV4(a)) return keyV4(a + 12);
  unsigned char prefix[16] = {0};
  std::memcpy(prefix, a, 8);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, prefix, buf, sizeof buf);
  return std::string(buf) + "/64";
}

}  // namespace

std::string machineKey(const sockaddr* sa, socklen_t len) {
  if (!sa) return "";
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return keyV4(reinterpret_cast<const unsigned char*>(&in.sin_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    return keyV6(in6.sin6_addr.s6_addr);
  }
  return "";
}

std::string machineKey(std::string_view numeric) {
  std::string s(numeric);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return keyV4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return keyV6(buf);
  return "";
}

std::optional<Network> parseNetwork(std::string_view text) {
  std::string_view addr = text, bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    bits = text.substr(slash + 1);
  }
  Network n;
  std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), n.bytes) == 1)
    n.family = AF_INET, n.prefix = 32;
  else if (inet_pton(AF_INET6, a.c_str(), n.bytes) == 1)
    n.family = AF_INET6, n.prefix = 128;
  else
    return std::nullopt;
  if (!bits.empty() || text.find('/') != std::string_view::npos) {
    if (bits.empty() || bits.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > n.prefix) return std::nullopt;
    n.prefix = v;
  }
  return n;
}

bool contains(const Network& n, std::string_view numeric) {
  std::string s(numeric);
  unsigned char buf[16];
  int family = 0;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    family = AF_INET6;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (n.family == AF_INET && std::memcmp(buf, mapped, 12) == 0) {
      std::memmove(buf, buf + 12, 4);
      family = AF_INET;
    }
  }
  if (family == 0 || family != n.family) return false;
  int full = n.prefix / 8, rest = n.prefix % 8;
  if (std::memcmp(buf, n.bytes, full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (buf[full] & mask) == (n.bytes[full] & mask);
}

std::optional<Reach> classify(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return classifyV4(reinterpret_cast<const unsigned char*>(&in.sin_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    return classifyV6(in6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::optional<Reach> classify(std::string_view numeric) {
  std::string s(numeric);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return classifyV4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return classifyV6(buf);
  return std::nullopt;
}

bool isPublic(const sockaddr* sa, socklen_t len) {
  auto r = classify(sa, len);
  return r && *r == Reach::Public;
}

}  // namespace hg::netaddr
