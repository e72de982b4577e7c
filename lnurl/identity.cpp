// The server's Nostr identity, derived once from NOSTR_PRIVATE_KEY.
#include "lnurl/lnurl.h"
#include "platform/nostr/event.h"
#include "platform/nostr/nip19.h"

namespace hg {

bool allowNostr = false;
std::string nostrPrivkeyHex;
std::string nostrPubkey;

void initNostrIdentity(const std::string& setting) {
  allowNostr = false;
  nostrPrivkeyHex.clear();
  nostrPubkey.clear();
  if (setting.empty()) return;

  // An nsec (or any other single-value NIP-19 text) gives its value in hex.
  // Text that is not NIP-19, and the pointer forms (nprofile, nevent, naddr)
  // which hold no single key, are taken as they are: zaps stay offered, and
  // a text that is not a hex key simply yields no public key.
  auto decoded = nostr::nip19Decode(setting);
  if (decoded && decoded->isKey() && !decoded->hex.empty())
    nostrPrivkeyHex = decoded->hex;
  else
    nostrPrivkeyHex = setting;

  allowNostr = true;
  if (auto pub = nostr::publicKeyHex(nostrPrivkeyHex)) nostrPubkey = *pub;
}

}  // namespace hg
