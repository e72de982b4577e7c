/*
 * Checks encoding and decoding against a published example, a table of malformed texts, and
 * nostr-tools. Most malformed payloads are wrapped in proper bech32 by a helper, so that the
 * decoder gets past the checksum and has to notice the bad content itself. The nostr-tools test
 * sends all commands in one batch and reads the answers by position.
 */
#include "platform/nostr/nip19.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/codec/codec.h"
#include "platform/json/json.h"
#include "tests/support/node_peer.h"

namespace hg::nostr {
namespace {

const std::string kHex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
const std::string kHex2 = "46fcbe3065eaf1ae7811465924e48923363ff3f526bd6f73d7c184b16bd8ce4d";

// Does not check that the bytes fit the prefix, which lets tests build texts with a correct
// checksum around a wrong payload.
std::string bech32Of(const std::string& hrp, const codec::Bytes& bytes) {
  return codec::bech32Encode(hrp, *codec::convertBits(bytes, 8, 5, true));
}

// The parts one after another. Built in a vector sized once: growing a
// small vector by insert trips a false -Warray-bounds of GCC 12.
codec::Bytes cat(const std::vector<codec::Bytes>& parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  codec::Bytes out(n);
  auto at = out.begin();
  // std::copy returns the position after the last byte written, which is where the next part
  // starts.
  for (const auto& p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

TEST(Nip19, KnownNpub) {
  // The example of NIP-19 itself.
  EXPECT_EQ(*encodeNpub("7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e"),
            "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg");
  // Bech32 may be written all in upper case; the decoded prefix must still come back in lower
  // case.
  auto d = nip19Decode("NPUB10ELFCS4FR0L0R8AF98JLMGDH9C8TCXJVZ9QKW038JS35MP4DMA8QZVJPTG");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->prefix, "npub");
  EXPECT_EQ(d->hex, "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e");
}

TEST(Nip19, MalformedTextIsAnError) {
  std::string good = *encodeNpub(kHex);
  std::string badSum = good;
  // Picks a replacement that is sure to differ from the present last character.
  badSum.back() = badSum.back() == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Starts behind "npub1" and raises a single letter, which is enough to mix cases with the
  // lower-case prefix.
  for (std::size_t i = 5; i < mixed.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(mixed[i]))) {
      mixed[i] = static_cast<char>(std::toupper(mixed[i]));
      break;
    }
  }
  codec::Bytes key = *codec::hexDecode(kHex);
  codec::Bytes shortKey(key.begin(), key.end() - 1);
  // The record announces 32 bytes but carries 30.
  codec::Bytes truncatedTlv = cat({{0, 32}, codec::Bytes(key.begin(), key.end() - 2)});
  // Here the special value is complete, and the relay after it announces 10 bytes but has 2.
  codec::Bytes relayPastEnd = cat({{0, 32}, key, {1, 10, 'w', 's'}});
  // A well-formed relay record on its own, so the failure must come from the missing type 0.
  codec::Bytes noSpecial = {1, 2, 'w', 's'};
  // Identifier "d" and a full author are present; the kind alone is missing.
  codec::Bytes naddrNoKind = cat({{0, 1, 'd', 2, 32}, key});
  codec::Bytes neventBadKind = cat({{0, 32}, key, {3, 2, 0, 1}});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty"},
      {badSum, "bad checksum"},
      {mixed, "mixed case"},
      {good.substr(0, good.size() - 1), "truncated"},
      {"npub1", "no data"},
      {kHex, "hex, not bech32"},
      {bech32Of("npub", shortKey), "31-byte key"},
      {bech32Of("note", codec::Bytes(33, 1)), "33-byte id"},
      {bech32Of("nsec", {}), "empty key"},
      {bech32Of("nprofile", truncatedTlv), "truncated TLV value"},
      {bech32Of("nprofile", relayPastEnd), "relay past end"},
      {bech32Of("nprofile", {0}), "TLV without length"},
      {bech32Of("nprofile", noSpecial), "no special"},
      {bech32Of("naddr", naddrNoKind), "naddr without kind"},
      {bech32Of("nevent", neventBadKind), "kind of 2 bytes"},
      {bech32Of("nfoo", key), "unknown prefix"},
      {"npub1" + std::string(5000, 'q'), "too long"},
  };
  for (const auto& [text, why] : cases) EXPECT_FALSE(nip19Decode(text)) << why;
  // Too short, right length but not hex, and one byte too long. The three encoders share these
  // checks, so each must refuse all of them.
  for (auto bad : {std::string("abc"), std::string(64, 'x'), kHex + "00"}) {
    EXPECT_FALSE(encodeNpub(bad)) << bad;
    EXPECT_FALSE(encodeNote(bad)) << bad;
    EXPECT_FALSE(encodeNsec(bad)) << bad;
  }
}

// Texts made here decode with nostr-tools to the same values, and texts
// made by nostr-tools (keys and pointers) decode here.
TEST(Nip19, CrossCheckWithNostrTools) {
  // Encoding treats the value as plain bytes, so a constant can stand in for a public key, a
  // private key or an id.
  std::string npub = *encodeNpub(kHex), nsec = *encodeNsec(kHex2), note = *encodeNote(kHex2);
  json::Value cmds = json::Value::array();
  cmds.push_back({"nip19-decode", npub});
  cmds.push_back({"nip19-decode", nsec});
  cmds.push_back({"nip19-decode", note});
  cmds.push_back({"nip19-encode", "npub", kHex2});
  cmds.push_back({"nip19-encode", "nprofile", {{"pubkey", kHex}, {"relays", {"wss://r.example", "wss://s.example"}}}});
  cmds.push_back({"nip19-encode", "nevent", {{"id", kHex2}, {"relays", {"wss://r.example"}}, {"author", kHex}, {"kind", 1}}});
  cmds.push_back({"nip19-encode", "naddr", {{"identifier", "my-article"}, {"pubkey", kHex}, {"kind", 30023}, {"relays", {"wss://r.example"}}}});
  auto out = hg::testing::runNode("nostr-tool.mjs", json::encode(cmds));
  ASSERT_TRUE(out);
  auto r = json::parse(*out);
  // The size is checked before indexing; answers 0 to 2 are decoded texts and 3 to 6 are encoded
  // ones.
  ASSERT_TRUE(r && r->size() == 7) << *out;
  EXPECT_EQ((*r)[0]["type"], "npub");
  EXPECT_EQ((*r)[0]["data"], kHex);
  EXPECT_EQ((*r)[1]["type"], "nsec");
  EXPECT_EQ((*r)[1]["data"], kHex2);
  EXPECT_EQ((*r)[2]["type"], "note");
  EXPECT_EQ((*r)[2]["data"], kHex2);
  EXPECT_EQ((*r)[3], *encodeNpub(kHex2));

  auto profile = nip19Decode((*r)[4].get<std::string>());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->prefix, "nprofile");
  EXPECT_FALSE(profile->isKey());
  // Pointers leave hex empty and deliver their main value in special.
  EXPECT_TRUE(profile->hex.empty());
  EXPECT_EQ(profile->special, kHex);
  EXPECT_EQ(profile->relays, (std::vector<std::string>{"wss://r.example", "wss://s.example"}));

  auto event = nip19Decode((*r)[5].get<std::string>());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->prefix, "nevent");
  EXPECT_TRUE(event->hex.empty());
  // For nevent the special value is the event id, so the author has to arrive in a field of its
  // own.
  EXPECT_EQ(event->special, kHex2);
  EXPECT_EQ(event->author, kHex);
  EXPECT_EQ(event->kindValue, 1);

  auto addr = nip19Decode((*r)[6].get<std::string>());
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->prefix, "naddr");
  // For naddr the special value is plain text and must not be turned into hex.
  EXPECT_EQ(addr->special, "my-article");
  EXPECT_EQ(addr->author, kHex);
  EXPECT_EQ(addr->kindValue, 30023);
  EXPECT_EQ(addr->relays, std::vector<std::string>{"wss://r.example"});
}

}  // namespace
}  // namespace hg::nostr
