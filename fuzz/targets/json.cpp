// The JSON reader: what parses is written and parsed again to the same text;
// the path and member look-ups run on it.
#include "fuzz/fuzz.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto in = hg::fuzz::text(data, size);
  (void)hg::json::pathInText(in, "result.bolt11");
  auto v = hg::json::parse(in);
  if (!v) return 0;
  (void)hg::json::member(*v, "pr");
  std::string out = hg::json::encode(*v);
  auto again = hg::json::parse(out);
  if (!again) hg::fuzz::broken("written JSON does not parse");
  if (hg::json::encode(*again) != out) hg::fuzz::broken("JSON round trip differs");
  (void)hg::json::encode(*v, false);
  return 0;
}
