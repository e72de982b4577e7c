// Nostr events: what parses writes back as JSON that parses to the same
// event, and the id and signature checks run on it.
#include "fuzz/fuzz.h"
#include "platform/json/json.h"
#include "platform/nostr/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto e = hg::nostr::parseEvent(hg::fuzz::text(data, size));
  if (!e) return 0;
  (void)hg::nostr::computeId(*e);
  (void)hg::nostr::verifySignature(*e);
  (void)hg::nostr::findTag(*e, "p");
  std::string out = hg::json::encode(hg::nostr::eventToJson(*e));
  auto again = hg::nostr::parseEvent(out);
  if (!again) hg::fuzz::broken("a parsed event does not parse once written");
  if (hg::json::encode(hg::nostr::eventToJson(*again)) != out) hg::fuzz::broken("event round trip differs");
  return 0;
}
