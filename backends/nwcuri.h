// Nostr Wallet Connect connection URIs:
// "nostr+walletconnect://<wallet service pubkey>?relay=<ws(s) URL>[&relay=...]&secret=<hex>".
// The parsed record keeps the URI itself (the credential, for redaction),
// the wallet's x-only public key, the client's secret and its public key,
// and the relays in the order given. Other parameters (lud16) are ignored.
// Timeout is not part of the URI: how long the client waits for the wallet
// (kNWCTimeout; tests shorten it).
// Failures name what is wrong and never quote the secret.
// Thread safety: pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg {

inline constexpr std::size_t kMaxNWCRelays = 5;
inline constexpr std::chrono::seconds kNWCTimeout{10};

struct NWCParams {
  std::string URI;
  std::string WalletPubkey;  // 64 lower-case hex
  std::string Secret;        // 64 lower-case hex
  std::string ClientPubkey;  // x-only public key of Secret
  std::vector<std::string> Relays;
  std::chrono::milliseconds Timeout = kNWCTimeout;
};

Result<NWCParams> parseNWCURI(std::string_view uri);

}  // namespace hg
