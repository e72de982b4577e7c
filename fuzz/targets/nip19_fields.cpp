// NIP-19 with the checksum fixed up (input "hrp\n<5-bit groups>"): the
// lengths and the TLV records of nprofile, nevent and naddr see the mutations.
#include "fuzz/fuzz.h"
#include "platform/nostr/nip19.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string in = hg::fuzz::withChecksum(hg::fuzz::text(data, size));
  auto d = hg::nostr::nip19Decode(in);
  if (d && d->isKey() && d->hex.size() != 64) hg::fuzz::broken("key of the wrong length");
  return 0;
}
