#include "core/outbound.h"

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "platform/base/netaddr.h"

namespace hg {

void applyAddressRule(httpc::Request& req, const Settings& s) {
  if (s.BlockPrivateAddresses) req.allowAddress = netaddr::isPublic;
}

void applyAddressRule(ln::CommandoOptions& options, const Settings& s) {
  if (!s.BlockPrivateAddresses) return;
  options.allowAddress = [](const boost::asio::ip::address& a) {
    const boost::asio::ip::tcp::endpoint ep(a, 0);
    return netaddr::isPublic(ep.data(), static_cast<socklen_t>(ep.size()));
  };
}

void applyAddressRule(nostr::RelayOptions& options, const Settings& s) {
  if (s.BlockPrivateAddresses) options.allowAddress = netaddr::isPublic;
}

}  // namespace hg
