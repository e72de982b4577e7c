// Nostr Wallet Connect URIs as users paste them: a parsed URI keeps its
// limits, and no refusal quotes a secret given in it.
#include <string>

#include "backends/nwcuri.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto in = hg::fuzz::text(data, size);
  auto p = hg::parseNWCURI(in);
  if (p) {
    if (p->Relays.empty() || p->Relays.size() > hg::kMaxNWCRelays) hg::fuzz::broken("relay count out of bounds");
    if (p->Secret.size() != 64 || p->WalletPubkey.size() != 64 || p->ClientPubkey.size() != 64)
      hg::fuzz::broken("a key of the wrong length");
    return 0;
  }
  for (std::size_t at = in.find("secret="); at != std::string_view::npos; at = in.find("secret=", at + 1)) {
    std::string_view value = in.substr(at + 7, 64);
    if (value.size() == 64 && p.error().text.find(value) != std::string::npos)
      hg::fuzz::broken("a refusal quotes the secret");
  }
  return 0;
}
