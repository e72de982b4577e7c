// NIP-19 entities as they arrive; a decoded key re-encodes to the same text.
#include "fuzz/fuzz.h"
#include "platform/nostr/nip19.h"

namespace {
// Bech32 text may be all upper case but is encoded in lower case, so the input is folded before
// the comparison; only ASCII letters change, whatever the locale.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto in = hg::fuzz::text(data, size);
  auto d = hg::nostr::nip19Decode(in);
  if (d && d->isKey()) {
    // A key whose prefix is neither npub nor nsec is encoded as a note.
    hg::Result<std::string> again = d->prefix == "npub"   ? hg::nostr::encodeNpub(d->hex)
                                    : d->prefix == "nsec" ? hg::nostr::encodeNsec(d->hex)
                                                          : hg::nostr::encodeNote(d->hex);
    if (!again) hg::fuzz::broken("a decoded key does not encode");
    // Dereferencing is valid here because broken() aborts when encoding failed.
    if (*again != lower(in)) hg::fuzz::broken("a decoded key encodes to other text");
  }
  return 0;
}
