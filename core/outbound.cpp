#include "core/outbound.h"

#include "core/settings.h"
#include "platform/base/netaddr.h"

namespace hg {

void applyAddressRule(httpc::Request& req) {
  if (s.BlockPrivateAddresses) req.allowAddress = netaddr::isPublic;
}

}  // namespace hg
