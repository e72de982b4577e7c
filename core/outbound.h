// The address rule for outbound calls made for outside input (a user's
// backends, payment status polls, wallet connection relays, the profile
// picture, the relays a zap request names): with BLOCK_PRIVATE_ADDRESSES on
// they connect only to public addresses (platform/base/netaddr.h).
// Thread safety: reads the settings only.
#pragma once

#include "core/settings.h"
#include "platform/httpc/client.h"
#include "platform/ln/commando.h"
#include "platform/nostr/relay_async.h"

namespace hg {

// Sets req.allowAddress when BLOCK_PRIVATE_ADDRESSES is on; leaves it alone
// otherwise. A request through the onion proxy is not restricted (httpc).
void applyAddressRule(httpc::Request& req, const Settings& s);
// The same for a Commando call: every address it connects to must be public.
void applyAddressRule(ln::CommandoOptions& options, const Settings& s);
// The same for a relay connection, checked on each resolved address.
void applyAddressRule(nostr::RelayOptions& options, const Settings& s);

}  // namespace hg
