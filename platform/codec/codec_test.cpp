/*
 * Checks the codecs with fixed strings: each accepted text must survive decoding and encoding, and
 * malformed ones must fail.
 */
#include <gtest/gtest.h>

#include "platform/codec/codec.h"

namespace hg::codec {

TEST(Base64, RoundTripAndStrictness) {
  EXPECT_EQ(base64Encode(std::string_view(":")), "Og==");
  EXPECT_EQ(base64Encode(std::string_view("hello")), "aGVsbG8=");
  auto d = base64Decode("aGVsbG8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "hello");
  // In order: missing padding, one pad too many, padding in the middle, a character outside the
  // alphabet, and non-zero leftover bits ('9' is 111101, whose last two bits belong to no byte;
  // '8' is 111100).
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "a=Vs", "ab!d", "aGVsbG9="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, RoundTrip) {
  auto d = hexDecode("00FFa1");
  ASSERT_TRUE(d);
  EXPECT_EQ(hexEncode(*d), "00ffa1");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Bech32, Bip173Vectors) {
  for (const char* ok : {"A12UEL5L", "a12uel5l",
                         "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
                         "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
    EXPECT_TRUE(bech32Decode(ok)) << ok;
  }
  // The faults include no separator, an empty prefix, a bad data character, a short checksum and
  // mixed case.
  for (const char* bad : {"pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "10a06t8", "1qzzfhee",
                          "A12uEL5L"}) {
    EXPECT_FALSE(bech32Decode(bad)) << bad;
  }
  auto d = bech32Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(d);
  EXPECT_EQ(bech32Encode(d->hrp, d->data), "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
}

}  // namespace hg::codec
