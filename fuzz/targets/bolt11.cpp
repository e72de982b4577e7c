// BOLT 11 invoices as they arrive: the checksum must hold, so this mostly
// tests the bech32 layer and the refusals.
#include "fuzz/fuzz.h"
#include "platform/ln/bolt11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto in = hg::fuzz::text(data, size);
  (void)hg::ln::decodeBolt11(in, hg::ln::Bolt11Use::Track);
  (void)hg::ln::decodeBolt11(in, hg::ln::Bolt11Use::Pay);
  return 0;
}
