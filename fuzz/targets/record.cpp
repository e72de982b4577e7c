// The stored user record: a record that decodes is written, and what this
// server writes always reads back, the same after one round.
#include "fuzz/fuzz.h"
#include "store/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto p = hg::decodeParams(hg::fuzz::text(data, size));
  if (!p) return 0;
  std::string first = hg::encodeParams(*p);
  auto p2 = hg::decodeParams(first);
  if (!p2) hg::fuzz::broken("a written record does not read back");
  std::string second = hg::encodeParams(*p2);
  auto p3 = hg::decodeParams(second);
  if (!p3) hg::fuzz::broken("a rewritten record does not read back");
  if (hg::encodeParams(*p3) != second) hg::fuzz::broken("record round trip differs");
  return 0;
}
