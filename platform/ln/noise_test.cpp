/*
 * Checks the Noise handshake and message transport against fixed test vectors, plus inputs that
 * must be refused with an exact error text. An initiator and a responder are each built with a
 * given ephemeral key, so the bytes of the three acts are reproducible and can be compared as hex.
 * The acts must run in order on one object, because each act continues from the state the previous
 * one left. Transport tests pair two objects with swapped keys, and both sides must process the
 * same messages in the same order to stay in step.
 */
#include "platform/ln/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/codec/codec.h"

namespace hg::ln {
namespace {

// Bad hex marks the test as failed and yields empty bytes; EXPECT is used because ASSERT cannot
// return from a function that has a result.
Bytes hx(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  auto b = codec::hexDecode(s);
  EXPECT_TRUE(b) << s;
  return b ? *b : Bytes{};
}
Key32 key(std::string_view s) {
  Bytes b = hx(s);
  Key32 k{};
  // The size check keeps the copy inside both buffers: any length but 32 leaves the key
  // zero-filled.
  if (b.size() == 32) std::memcpy(k.data(), b.data(), 32);
  return k;
}
std::string hex(const Bytes& b) { return codec::hexEncode(b); }

// Values of the transport test vectors.
const char* kRsPub = "028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7";
const char* kLsPriv = "1111111111111111111111111111111111111111111111111111111111111111";
const char* kEPriv = "1212121212121212121212121212121212121212121212121212121212121212";
// The private half of kRsPub, so this responder is the peer the initiator expects.
const char* kRespLsPriv = "2121212121212121212121212121212121212121212121212121212121212121";
const char* kRespEPriv = "2222222222222222222222222222222222222222222222222222222222222222";
// 50 bytes: version (1), ephemeral public key (33), tag (16). Act two has the same layout.
const char* kAct1 =
    "00036360e856310ce5d294e8be33fc807077dc56ac80d95d9cd4ddbd21325eff73f70df6086551151f58b8afe6c195782c6a";
const char* kAct2 =
    "0002466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f276e2470b93aac583c9ef6eafca3f730ae";
// 66 bytes: version (1), encrypted static public key with its tag (33 + 16), final tag (16).
const char* kAct3 =
    "00b9e3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa22355361aa02e55a8fc28fef5bd6d71ad0c38228dc68b1c46"
    "6263b47fdf31e560e139ba";

Initiator makeInitiator() {
  Key32 ls = key(kLsPriv), e = key(kEPriv);
  auto i = Initiator::create(ls, hx(kRsPub), &e);
  EXPECT_TRUE(i);
  return std::move(*i);
}

TEST(Noise, InitiatorHandshakeVector) {
  Initiator ini = makeInitiator();
  auto a1 = ini.act1();
  ASSERT_TRUE(a1);
  EXPECT_EQ(hex(*a1), kAct1);
  // Act two is fed from the vector, so this test does not depend on the responder.
  Bytes a2 = hx(kAct2);
  auto r = ini.act2(a2.data(), a2.size());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(hex(r->first), kAct3);
}

TEST(Noise, InitiatorAct2FailureVectors) {
  // Each input damages one part of act two: 98 hex digits are 49 bytes, one short; "01" changes
  // the version; "04" replaces the key's 02 prefix; "af" replaces the last tag byte, ae.
  struct Case {
    std::string input, error;
  } cases[] = {
      {std::string(kAct2).substr(0, 98), "noise: act two read failed"},
      {"01" + std::string(kAct2).substr(2), "noise: act two bad version 1"},
      {"0004" + std::string(kAct2).substr(4), "noise: act two bad public key"},
      {std::string(kAct2).substr(0, 98) + "af", "noise: act two bad tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new initiator per case, with act one run first, so act two starts from the same state each
    // time.
    Initiator ini = makeInitiator();
    ASSERT_TRUE(ini.act1());
    Bytes in = hx(c.input);
    auto r = ini.act2(in.data(), in.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Noise, ResponderVectorsAndFailures) {
  Key32 ls = key(kRespLsPriv), e = key(kRespEPriv);
  {
    auto resp = Responder::create(ls, &e);
    ASSERT_TRUE(resp);
    Bytes a1 = hx(kAct1);
    auto a2 = resp->act1(a1.data(), a1.size());
    ASSERT_TRUE(a2);
    EXPECT_EQ(hex(*a2), kAct2);
    Bytes a3 = hx(kAct3);
    auto done = resp->act3(a3.data(), a3.size());
    ASSERT_TRUE(done) << done.error().text;
    // The responder learns the initiator's static public key from act three; this is the one
    // belonging to kLsPriv.
    EXPECT_EQ(hex(done->first), "034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa");
  }
  const std::string a3 = kAct3;
  // An empty act3 means act one itself must fail. In the other rows act one is valid, and the
  // fault lies in act three: 130 hex digits are 65 of the 66 bytes, and "c9" alters the first
  // encrypted byte.
  struct Case {
    std::string act1, act3, error;
  } cases[] = {
      {std::string(kAct1).substr(0, 98), "", "noise: act one read failed"},
      {"01" + std::string(kAct1).substr(2), "", "noise: act one bad version 1"},
      {"0004" + std::string(kAct1).substr(4), "", "noise: act one bad public key"},
      {std::string(kAct1).substr(0, 98) + "6b", "", "noise: act one bad tag"},
      {kAct1, "01" + a3.substr(2), "noise: act three bad version 1"},
      {kAct1, a3.substr(0, 130), "noise: act three read failed"},
      {kAct1, "00c9" + a3.substr(4), "noise: act three bad ciphertext"},
      {kAct1,
       "00bfe3a702e93e3a9948c2ed6e5fd7590a6e1c3a0344cfc9d5b57357049aa2235536ad09a8ee351870c2bb7f78b754a26c6cef79a98d251"
       "39c856d7efd252c2ae73c",
       "noise: act three bad public key"},
      {kAct1, a3.substr(0, 130) + "bb", "noise: act three bad tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto resp = Responder::create(ls, &e);
    ASSERT_TRUE(resp);
    Bytes in1 = hx(c.act1);
    auto r1 = resp->act1(in1.data(), in1.size());
    if (c.act3.empty()) {
      ASSERT_FALSE(r1);
      EXPECT_EQ(r1.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r1);
    Bytes in3 = hx(c.act3);
    auto r3 = resp->act3(in3.data(), in3.size());
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().text, c.error);
  }
}

TEST(Noise, MessageEncryptionAndKeyRotationVector) {
  // Arguments are the send key, the receive key and the chaining key that rotation derives new
  // keys from.
  Transport t(key("969ab31b4d288cedf6218839b27a3e2140827047f2c0f01bf5c04435d43511a9"),
              key("bb9020b8965f4df047e07f955f3c4b88418984aadc5cdb35096b9ea8fa5c3442"),
              key("919219dbb2920afa8db80f9a51787a840bcf111ed8d588caf9ab4be716e42b01"));
  const std::map<int, std::string> want = {
      {0, "cf2b30ddf0cf3f80e7c35a6e6730b59fe802473180f396d88a8fb0db8cbcf25d2f214cf9ea1d95"},
      {1, "72887022101f0b6753e0c7de21657d35a4cb2a1f5cde2650528bbc8f837d0f0d7ad833b1a256a1"},
      {500, "178cb9d7387190fa34db9c2d50027d21793c9bc2d40b1e14dcf30ebeeeb220f48364f7a4c68bf8"},
      {501, "1b186c57d44eb6de4c057c49940d79bb838a145cb528d6e8fd26dbe50a60ca2c104b56b60e45bd"},
      {1000, "4a2f3cc3b5e78ddb83dcb426d9863d9d9a723b0337c89dd0b005d89f8d3c05c52b76b29b740f09"},
      {1001, "2ecd8c8a5629d0d02ab457a0fdd0f7b90a192cd46be5ecb6ca570bfc5e268338b1a16cf4ef2d36"},
  };
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  // The receiving side is the same stream seen from the peer: its receive
  // key is our send key.
  Transport peer(key("bb9020b8965f4df047e07f955f3c4b88418984aadc5cdb35096b9ea8fa5c3442"),
                 key("969ab31b4d288cedf6218839b27a3e2140827047f2c0f01bf5c04435d43511a9"),
                 key("919219dbb2920afa8db80f9a51787a840bcf111ed8d588caf9ab4be716e42b01"));
  // Every message is sent, not just the listed ones, since each advances the cipher state. A
  // message uses the send key twice, for length and body, and a key changes after 1000 uses, so
  // messages 500 and 1000 are the first under a new key.
  for (int i = 0; i <= 1001; ++i) {
    auto c = t.encryptMessage(hello);
    ASSERT_TRUE(c);
    auto it = want.find(i);
    if (it != want.end()) {
      EXPECT_EQ(hex(*c), it->second) << "message " << i;
    }
    // The length is decrypted first, as it tells how much body follows: here 5 bytes plus the tag.
    auto len = peer.decryptLength(c->data());
    ASSERT_TRUE(len);
    ASSERT_EQ(*len, 5u);
    auto body = peer.decryptBody(c->data() + kLengthHeader, *len + kTagSize);
    ASSERT_TRUE(body);
    ASSERT_EQ(*body, hello);
  }
}

TEST(Noise, TamperedAndOversizedMessagesFail) {
  Key32 a = key(kLsPriv), b = key(kEPriv), ck = key(kRespLsPriv);
  Transport t(a, b, ck), peer(b, a, ck);
  auto c = t.encryptMessage(Bytes(100, 7));
  ASSERT_TRUE(c);
  (*c)[kLengthHeader + 3] ^= 1;
  // The flipped bit lies in the body, past the header, so the length still decrypts and the
  // failure shows up in decryptBody.
  auto len = peer.decryptLength(c->data());
  ASSERT_TRUE(len);
  auto body = peer.decryptBody(c->data() + kLengthHeader, *len + kTagSize);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "noise: bad authentication tag");
  // One byte over the limit is refused, and the same transport then still accepts a message of
  // exactly kMaxMessage.
  auto big = t.encryptMessage(Bytes(kMaxMessage + 1, 0));
  ASSERT_FALSE(big);
  EXPECT_TRUE(t.encryptMessage(Bytes(kMaxMessage, 0)));
}

}  // namespace
}  // namespace hg::ln
