// BOLT 11 with the checksum fixed up (input "hrp\n<5-bit groups>"): the
// amount, timestamp, tagged fields and signature recovery see the mutations.
#include "fuzz/fuzz.h"
#include "platform/ln/bolt11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string in = hg::fuzz::withChecksum(hg::fuzz::text(data, size));
  auto track = hg::ln::decodeBolt11(in, hg::ln::Bolt11Use::Track);
  auto pay = hg::ln::decodeBolt11(in, hg::ln::Bolt11Use::Pay);
  // Paying applies every rule that tracking does, and more.
  if (pay && !track) hg::fuzz::broken("an invoice fit to pay is not fit to track");
  if (track) {
    if (!track->paymentHash.empty() && track->paymentHash.size() != 64) hg::fuzz::broken("payment hash length");
    if (track->payee.size() != 66) hg::fuzz::broken("payee length");
  }
  return 0;
}
