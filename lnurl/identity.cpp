// The server's Nostr identity, derived once from NOSTR_PRIVATE_KEY.
#include "lnurl/lnurl.h"
#include "platform/nostr/event.h"
#include "platform/nostr/nip19.h"

namespace hg {

void initNostrIdentity(Runtime& rt, const std::string& setting) {
  rt.allowNostr = false;
  rt.nostrPrivkeyHex.clear();
  rt.nostrPubkey.clear();
  if (setting.empty()) return;

  // An nsec (or any other single-value NIP-19 text) gives its value in hex.
  // Text that is not NIP-19, and the pointer forms (nprofile, nevent, naddr)
  // which hold no single key, are taken as they are: zaps stay offered, and
  // a text that is not a hex key simply yields no public key.
  auto decoded = nostr::nip19Decode(setting);
  if (decoded && decoded->isKey() && !decoded->hex.empty())
    rt.nostrPrivkeyHex = decoded->hex;
  else
    rt.nostrPrivkeyHex = setting;

  rt.allowNostr = true;
  if (auto pub = nostr::publicKeyHex(rt.nostrPrivkeyHex)) rt.nostrPubkey = *pub;
}

}  // namespace hg
