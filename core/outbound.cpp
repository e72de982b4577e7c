/*
 * Hands the public-address check to an outbound call's options while BlockPrivateAddresses is on;
 * the call itself applies it later.
 */
#include "core/outbound.h"

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "platform/base/netaddr.h"

namespace hg {

void applyAddressRule(httpc::Request& req, const Settings& s) {
  if (s.BlockPrivateAddresses) req.allowAddress = netaddr::isPublic;
}

namespace {
bool isPublicAddress(const boost::asio::ip::address& a) {
  // isPublic takes a sockaddr and its length, so the asio address travels in an endpoint whose
  // port 0 is only filler.
  const boost::asio::ip::tcp::endpoint ep(a, 0);
  return netaddr::isPublic(ep.data(), static_cast<socklen_t>(ep.size()));
}
}  // namespace

void applyAddressRule(ln::CommandoOptions& options, const Settings& s) {
  if (s.BlockPrivateAddresses) options.allowAddress = isPublicAddress;
}

void applyAddressRule(nostr::RelayOptions& options, const Settings& s) {
  if (s.BlockPrivateAddresses) options.allowAddress = netaddr::isPublic;
}

}  // namespace hg
