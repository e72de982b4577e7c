#include "store/summarytable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/nostr/nip19.h"

namespace hg {
namespace {

using Clock = SummaryTable::Clock;
using Form = RecordSummary::NpubForm;

std::string userKey(unsigned n) {
  std::string k = "u";
  k += std::to_string(n);
  k += "@example.com";
  return k;
}

constexpr char kHex[] = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

RecordSummary withText(std::string host, std::string npub) {
  RecordSummary s;
  s.forward = !host.empty();
  s.host = std::move(host);
  s.npubForm = npub.empty() ? Form::Empty : Form::Other;
  s.npubText = std::move(npub);
  return s;
}

// What a record reads as: each Npub form, limits that are and are not
// numbers, a forward target, a picture.
TEST(Summary, OfARecord) {
  const std::string npub = nostr::encodeNpub(kHex).value();
  const std::string note = nostr::encodeNote(kHex).value();
  const std::string nsec = nostr::encodeNsec(kHex).value();
  struct Case {
    std::string npub;
    Form form;
    std::string text;
  } cases[] = {
      {"", Form::Empty, ""},     {npub, Form::Key, ""},
      {note, Form::Key, ""},     {nsec, Form::Secret, ""},
      {kHex, Form::Other, kHex}, {npub.substr(0, npub.size() - 1), Form::Other, npub.substr(0, npub.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.npub);
    Params p;
    p.Npub = c.npub;
    RecordSummary s = summarize(p);
    EXPECT_EQ(s.npubForm, c.form);
    EXPECT_EQ(s.npubText, c.text);
    if (c.form == Form::Key) {
      EXPECT_EQ(codec::hexEncode(s.npubKey.data(), s.npubKey.size()), kHex);
    }
  }

  Params p;
  p.Kind = "forward";
  p.Host = "https://elsewhere.example/x";
  p.MinSendable = "5000";
  p.MaxSendable = "lots";
  p.Image.DataURI = "data:image/png;base64,AAAA";
  RecordSummary s = summarize(p);
  EXPECT_TRUE(s.forward);
  EXPECT_EQ(s.host, p.Host);
  EXPECT_EQ(s.minSendable, 5000);
  EXPECT_EQ(s.maxSendable, std::nullopt);
  EXPECT_TRUE(s.hasPicture);
  p.Kind = "lnd";
  EXPECT_EQ(summarize(p).host, "");  // the target is kept for forward users only
}

// Every field comes back out of the table as it went in.
TEST(SummaryTable, KeepsWhatItWasGiven) {
  RecordSummary key;
  key.npubForm = Form::Key;
  for (std::size_t i = 0; i < 32; ++i) key.npubKey[i] = static_cast<std::uint8_t>(i * 7);
  key.minSendable = -1;
  key.maxSendable = 1LL << 40;
  key.hasPicture = true;
  RecordSummary secret;
  secret.npubForm = Form::Secret;
  const RecordSummary cases[] = {RecordSummary{}, key, secret, withText("https://a.example/b", "hexhex"),
                                 withText("", std::string(300, 'n'))};
  SummaryTable t(1 << 20);
  int n = 0;
  for (const RecordSummary& c : cases) {
    const std::string k = "user" + std::to_string(n++) + "@example.com";
    auto miss = t.find(k, Clock::time_point::min());
    EXPECT_FALSE(miss.hit);
    t.keep(k, miss.token, c, Clock::now());
    auto hit = t.find(k, Clock::time_point::min());
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(*hit.hit, c);
  }
  EXPECT_EQ(t.size(), 5u);
}

// A summary read before a drop of its shard is refused; one older than
// notBefore is not returned; a preload never overwrites a key dropped since
// beginPreload, nor one kept already.
TEST(SummaryTable, FreshnessRules) {
  SummaryTable t(1 << 20);
  const auto s1 = withText("", "one"), s2 = withText("", "two");
  auto before = t.find("a", Clock::time_point::min());
  t.drop("a");
  t.keep("a", before.token, s1, Clock::now());
  EXPECT_FALSE(t.find("a", Clock::time_point::min()).hit);

  const auto loaded = Clock::now();
  t.keep("a", t.find("a", Clock::time_point::min()).token, s1, loaded);
  EXPECT_TRUE(t.find("a", loaded).hit);
  EXPECT_FALSE(t.find("a", loaded + std::chrono::nanoseconds(1)).hit);

  t.beginPreload();
  t.drop("b");
  EXPECT_TRUE(t.preload("b", s1, loaded));
  EXPECT_TRUE(t.preload("a", s2, loaded));
  EXPECT_TRUE(t.preload("c", s2, loaded));
  t.endPreload();
  EXPECT_FALSE(t.find("b", Clock::time_point::min()).hit);
  EXPECT_EQ(t.find("a", Clock::time_point::min()).hit, s1);
  EXPECT_EQ(t.find("c", Clock::time_point::min()).hit, s2);
}

// Random keeps and drops against a plain map: whatever the table returns is
// what was last kept for that key, dropped keys are gone, and it never holds
// more than its budget. With room for all, it holds everything.
TEST(SummaryTable, AgreesWithAMapWithinItsBudget) {
  for (std::size_t budget : {std::size_t{256} << 10, std::size_t{64} << 20}) {
    SCOPED_TRACE(budget);
    SummaryTable t(budget);
    std::map<std::string, RecordSummary> model;
    std::mt19937 rng(7);
    for (int i = 0; i < 40000; ++i) {
      const std::string k = userKey(rng() % 5000);
      if (rng() % 4 == 0) {
        t.drop(k);
        model.erase(k);
      } else {
        RecordSummary s = withText(rng() % 2 ? std::string("https://f.example/") += std::to_string(i) : "", "");
        s.minSendable = i;
        t.keep(k, t.find(k, Clock::time_point::min()).token, s, Clock::now());
        model[k] = s;
      }
    }
    EXPECT_LE(t.bytes(), budget);
    std::size_t found = 0;
    for (unsigned u = 0; u < 5000; ++u) {
      const std::string k = userKey(u);
      auto hit = t.find(k, Clock::time_point::min()).hit;
      auto m = model.find(k);
      if (m == model.end()) {
        EXPECT_FALSE(hit) << k;
      } else if (hit) {
        EXPECT_EQ(*hit, m->second) << k;
        ++found;
      }
    }
    EXPECT_EQ(found, t.size());
    if (budget > (1u << 20)) {
      EXPECT_EQ(found, model.size());
    }
  }
}

// A preload stops at a full table instead of evicting what it loaded.
TEST(SummaryTable, PreloadStopsWhenFull) {
  SummaryTable t(1 << 20);
  t.beginPreload();
  unsigned kept = 0;
  while (t.preload(userKey(kept), withText("", ""), Clock::now())) ++kept;
  t.endPreload();
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(t.size(), static_cast<std::size_t>(kept));
  EXPECT_LE(t.bytes(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace hg
