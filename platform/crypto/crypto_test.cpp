/*
 * Compares the hashes, HMAC and Schnorr functions with published values, and checks ECDH by having
 * two fresh key pairs derive the same secret.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg::crypto {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Case2) {
  Hash32 h = hmacSha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(codec::hexEncode(h.data(), 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every vector of BIP-340's published table.
TEST(Schnorr, Bip340Vectors) {
  std::ifstream f(std::string(HG_REFS_DIR) + "/bip-0340-test-vectors.csv");
  ASSERT_TRUE(f.good());
  std::string line;
  // The first line holds the column names.
  std::getline(f, line);
  int n = 0;
  while (std::getline(f, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, ',')) col.push_back(c);
    // Drops the free-text comment column, which may itself contain commas, and pads a short row so
    // that the indexes up to 6 exist.
    col.resize(7);
    auto pub = codec::hexDecode(col[2]);
    auto msg = codec::hexDecode(col[4]);
    auto sig = codec::hexDecode(col[5]);
    ASSERT_TRUE(pub && msg && sig) << line;
    bool want = col[6].rfind("TRUE", 0) == 0;
    // The sizes are tested before the call because schnorrVerify reads exactly 32 and 64 bytes
    // through bare pointers.
    bool got = pub->size() == 32 && sig->size() == 64 && schnorrVerify(sig->data(), msg->data(), msg->size(), pub->data());
    EXPECT_EQ(got, want) << "vector " << col[0];
    // Rows without a secret key only test verification.
    if (!col[1].empty()) {
      auto sk = codec::hexDecode(col[1]);
      auto aux = codec::hexDecode(col[3]);
      ASSERT_TRUE(sk && aux);
      auto x = xOnlyPublicKey(sk->data());
      ASSERT_TRUE(x);
      EXPECT_EQ(codec::hexEncode(x->data(), 32), codec::hexEncode(*pub));
      // schnorrSignAux signs exactly 32 bytes, so messages of other lengths are only verified.
      if (msg->size() == 32) {
        auto s = schnorrSignAux(msg->data(), sk->data(), aux->data());
        ASSERT_TRUE(s);
        EXPECT_EQ(codec::hexEncode(s->data(), 64), codec::hexEncode(*sig)) << "vector " << col[0];
      }
    }
    ++n;
  }
  // Keeps a truncated file from passing with hardly a row checked.
  EXPECT_GE(n, 15);
}

TEST(Ecdh, BothSidesAgree) {
  Bytes a = randomBytes(32), b = randomBytes(32);
  auto pa = publicKeyCompressed(a.data());
  auto pb = publicKeyCompressed(b.data());
  ASSERT_TRUE(pa && pb);
  auto x1 = ecdhX(*pb, a.data());
  auto x2 = ecdhX(*pa, b.data());
  ASSERT_TRUE(x1 && x2);
  // a·(b·G) and b·(a·G) are the same point.
  EXPECT_EQ(*x1, *x2);
  // The length is right, but 0x00 is no valid prefix for a compressed key.
  EXPECT_FALSE(ecdhX(Bytes(33, 0), a.data()));
}

}  // namespace hg::crypto
