// Classification of IP addresses by reach: which addresses belong to this
// machine or its private networks rather than to the public Internet. Used
// to keep outbound calls made for users' records off internal services.
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64
// (64:ff9b::a.b.c.d) IPv6 addresses are classified by their IPv4 address.
// Pure functions.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace hg::netaddr {

enum class Reach {
  Public,
  Unspecified,  // 0.0.0.0/8, ::
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10/8, 172.16/12, 192.168/16; fec0::/10 (site-local)
  LinkLocal,    // 169.254/16, fe80::/10
  Shared,       // 100.64/10 (carrier-grade NAT)
  UniqueLocal,  // fc00::/7
  Multicast,    // 224/4, ff00::/8
  Reserved,     // 240/4 and the broadcast address
};

// The reach of an AF_INET or AF_INET6 socket address; none for any other
// family or a length too short for its family.
std::optional<Reach> classify(const sockaddr* sa, socklen_t len);
// The reach of a numeric address text ("10.0.0.1", "::1"); none when the
// text is not one.
std::optional<Reach> classify(std::string_view numeric);

// True only for a socket address of reach Public.
bool isPublic(const sockaddr* sa, socklen_t len);

// The machine an address stands for, as one text, for bounds that one
// machine must not escape by using another port or another of its
// addresses: an IPv4 address alone ("192.0.2.7"; mapped, compatible and
// NAT64 forms too), an IPv6 address's /64 ("2001:db8:1:2::/64", the
// smallest block one site is given). The port never counts. "" for any
// other family or a short length.
std::string machineKey(const sockaddr* sa, socklen_t len);
// The same for a numeric address text; "" when the text is not one.
std::string machineKey(std::string_view numeric);

// A block of addresses: "192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1".
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {0};
  int prefix = 0;  // leading bits that must match
};
// None when the text is not an address with an optional "/bits" suffix in
// range for its family.
std::optional<Network> parseNetwork(std::string_view text);
// Whether the numeric address text lies in the block; IPv4-mapped IPv6
// addresses count as their IPv4 address.
bool contains(const Network& n, std::string_view numeric);

}  // namespace hg::netaddr
