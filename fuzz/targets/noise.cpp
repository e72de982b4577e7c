// BOLT 8 with fixed keys. The first byte picks what reads the rest: the
// initiator's act two, the responder's act one, or (after a complete
// handshake) the transport's length headers and bodies. A message the
// initiator encrypts decrypts to itself on the other side.
#include <array>

#include "fuzz/fuzz.h"
#include "platform/ln/noise.h"

namespace {
using namespace hg::ln;
Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 4;
  const uint8_t* p = data + 1;
  std::size_t n = size - 1;
  const Key32 ls = key(0x11), rs = key(0x21), ie = key(0x12), re = key(0x22);
  auto resp = Responder::create(rs, &re);
  if (!resp) hg::fuzz::broken("responder key");
  // The responder's static public key, from a throw-away handshake.
  static const Bytes rsPub = [] {
    Bytes b = hg::codec::hexDecode("028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7").value();
    return b;
  }();
  auto ini = Initiator::create(ls, rsPub, &ie);
  if (!ini) hg::fuzz::broken("initiator key");
  if (mode == 0) {
    (void)ini->act1();
    (void)ini->act2(p, n);
    return 0;
  }
  if (mode == 1) {
    (void)resp->act1(p, n);
    return 0;
  }
  auto a1 = ini->act1();
  auto a2 = a1 ? resp->act1(a1->data(), a1->size()) : hg::Result<Bytes>(hg::fail("act one"));
  auto a3 = a2 ? ini->act2(a2->data(), a2->size()) : decltype(ini->act2(nullptr, 0))(hg::fail("act two"));
  if (!a3) hg::fuzz::broken("fixed-key handshake fails");
  auto done = resp->act3(a3->first.data(), a3->first.size());
  if (!done) hg::fuzz::broken("fixed-key act three fails");
  Transport& mine = a3->second;
  Transport& theirs = done->second;
  if (mode == 2) {
    // Raw bytes as the stream from the peer: headers then bodies.
    while (n >= kLengthHeader) {
      auto len = theirs.decryptLength(p);
      if (!len) return 0;
      p += kLengthHeader;
      n -= kLengthHeader;
      if (n < *len + kTagSize) return 0;
      if (!theirs.decryptBody(p, *len + kTagSize)) return 0;
      p += *len + kTagSize;
      n -= *len + kTagSize;
    }
    return 0;
  }
  // Messages cut from the input at each 0xff, sent one by one (many uses
  // of a key reach its rotation).
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != 0xff) continue;
    Bytes msg(p + start, p + i);
    start = i + 1;
    for (int rep = 0; rep < 3; ++rep) {
      auto enc = mine.encryptMessage(msg);
      if (!enc) hg::fuzz::broken("a short message does not encrypt");
      auto len = theirs.decryptLength(enc->data());
      if (!len || *len != msg.size()) hg::fuzz::broken("length header");
      auto body = theirs.decryptBody(enc->data() + kLengthHeader, enc->size() - kLengthHeader);
      if (!body || *body != msg) hg::fuzz::broken("message round trip");
    }
  }
  return 0;
}
