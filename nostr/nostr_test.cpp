#include "nostr/nostr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "store/db.h"
#include "tests/support/node_peer.h"

namespace hg {
namespace {

constexpr const char* kPubHex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
constexpr const char* kNprofile =
    "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxue69uhkg6nzv9ejuumpv34k"
    "ytnrdaksjlyr9p";

// A fresh store in a temporary directory as the runtime's store, and
// settings that each test sets itself; the runtime is put back afterwards.
class Nip05Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = kv::open(dir_.path() + "/db");
    ASSERT_TRUE(st) << st.error().text;
    store_ = std::move(*st);
    scope_.edit([&](Runtime& rt) {
      rt.db = store_.get();
      rt.s.Domain = "example.com";
      rt.s.Nip05 = true;
      rt.s.GlobalUsers = false;
    });
    log.setSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log.setSink(nullptr); }

  void put(const std::string& name, const std::string& domain, const std::string& npub) {
    Params p;
    p.Name = name;
    p.Domain = domain;
    p.Kind = "forward";
    p.Npub = npub;
    ASSERT_TRUE(store_->set(getID(name, domain, runtime().s), encodeParams(p)));
  }

  http::ResponseWriter get(const std::string& rawQuery, const std::string& host = "example.com") {
    http::Request r;
    r.method = "GET";
    r.path = "/.well-known/nostr.json";
    r.rawQuery = rawQuery;
    r.target = r.path + (rawQuery.empty() ? "" : "?" + rawQuery);
    r.headers = {{"Host", host}};
    http::ResponseWriter w;
    handleNip05(w, r);
    return w;
  }

  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

  hg::testing::ScopedTempDir dir_;
  std::unique_ptr<kv::Store> store_;
  ScopedRuntime scope_;  // ends first: the runtime is back before the store closes

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The answer with the relays member, for a runtime without RELAYS.
std::string answer(const std::string& name, const std::string& key) {
  return "{\"names\":{\"" + name + "\":\"" + key + "\"},\"relays\":{\"" + key + "\":[]}}\n";
}

TEST_F(Nip05Test, StoredKeyForms) {
  auto npub = nostr::encodeNpub(kPubHex);
  ASSERT_TRUE(npub);
  auto nsec = nostr::encodeNsec(kPubHex);
  ASSERT_TRUE(nsec);
  struct Case {
    std::string stored, want;
  } cases[] = {
      {*npub, kPubHex},                  // npub: its key in hex
      {kPubHex, kPubHex},                // hex: as stored
      {"", ""},                          // no key: an unknown name
      {"npub1garbage", "npub1garbage"},  // malformed: as stored
      {kNprofile, kNprofile},            // a pointer: as stored, no failure
      {*nsec, ""},                       // a private key is never published: unknown
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string name = "user" + std::to_string(i++);
    put(name, "example.com", c.stored);
    auto w = get("name=" + name);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
    if (c.want.empty()) {
      EXPECT_EQ(w.status(), 404);
      EXPECT_EQ(w.body(), "{\"error\": \"failed to get name " + name + "@example.com\"}\n");
      continue;
    }
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body(), answer(name, c.want));
  }
}

// A sub-address answers with its user's key under the name as queried,
// "+" as sent; a record stored under the whole name is its own.
TEST_F(Nip05Test, SubAddresses) {
  put("alice", "example.com", kPubHex);
  put("bob+x", "example.com", "npub1garbage");
  EXPECT_EQ(get("name=alice+tips").body(), answer("alice+tips", kPubHex));
  EXPECT_EQ(get("name=alice%2Btips").body(), answer("alice+tips", kPubHex));
  EXPECT_EQ(get("name=bob+x").body(), answer("bob+x", "npub1garbage"));
  EXPECT_EQ(get("name=carol+x").status(), 404);
  EXPECT_EQ(get("name=+x").status(), 404);
}

TEST_F(Nip05Test, NameAsQueried) {
  put("alice", "example.com", kPubHex);
  put("<b>&", "example.com", kPubHex);
  struct Case {
    std::string query, body;
  } cases[] = {
      {"name=ALICE", answer("ALICE", kPubHex)},
      {"name=alice&name=bob", answer("alice", kPubHex)},         // the first one
      {"name=%3Cb%3E%26", answer("\\u003cb\\u003e\\u0026", kPubHex)},  // HTML-safe encoder
  };
  for (const auto& c : cases) {
    auto w = get(c.query);
    EXPECT_EQ(w.status(), 200) << c.query;
    EXPECT_EQ(w.body(), c.body) << c.query;
  }
}

TEST_F(Nip05Test, Failures) {
  put("alice", "example.com", kPubHex);
  ASSERT_TRUE(store_->set(getID("broken", "example.com", runtime().s), "{not json"));
  struct Case {
    std::string domain, query, host;
    int status;
    std::string body;
  } cases[] = {
      {"example.com", "", "example.com", 400, "{\"error\": \"missing 'name' parameter\"}\n"},
      {"example.com", "name=", "example.com", 400, "{\"error\": \"missing 'name' parameter\"}\n"},
      {"example.com", "other=alice", "example.com", 400, "{\"error\": \"missing 'name' parameter\"}\n"},
      {"example.com,other.org", "name=alice", "nowhere.net", 400, "{\"error\": \"incorrect domain\"}\n"},
      {"example.com", "name=bob", "example.com", 404, "{\"error\": \"failed to get name bob@example.com\"}\n"},
      {"example.com", "name=broken", "example.com", 404, "{\"error\": \"failed to get name broken@example.com\"}\n"},
      {"example.com", "name=_", "example.com", 404, "{\"error\": \"failed to get name _@example.com\"}\n"},
      // Not escaped inside the fixed text.
      {"example.com", "name=a%22b", "example.com", 404, "{\"error\": \"failed to get name a\"b@example.com\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.host);
    scope_.editSettings([&](Settings& s) { s.Domain = c.domain; });
    auto w = get(c.query, c.host);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  }
  bool logged = false;
  for (const auto& l : lines()) {
    if (l.find("failed to get name") != std::string::npos && l.find("name=bob") != std::string::npos &&
        l.find("domain=example.com") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Nip05Test, Domains) {
  put("alice", "example.com", kPubHex);
  put("carol", "myexample.com", kPubHex);
  // A single served domain: the host plays no part.
  scope_.editSettings([&](Settings& s) { s.Domain = "example.com"; });
  EXPECT_EQ(get("name=alice", "unrelated.host").body(), answer("alice", kPubHex));
  // The first listed domain found inside the host wins, even when a later
  // one matches it better; the look-up is made on that domain.
  scope_.editSettings([&](Settings& s) { s.Domain = "example.com,myexample.com"; });
  auto w = get("name=carol", "myexample.com");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\": \"failed to get name carol@example.com\"}\n");
  EXPECT_EQ(get("name=alice", "myexample.com:8080").body(), answer("alice", kPubHex));
  scope_.editSettings([&](Settings& s) { s.Domain = "myexample.com,example.com"; });
  EXPECT_EQ(get("name=carol", "myexample.com").body(), answer("carol", kPubHex));
}

TEST_F(Nip05Test, SwitchedOff) {
  scope_.editSettings([&](Settings& s) { s.Nip05 = false; });
  put("alice", "example.com", kPubHex);
  auto w = get("name=alice");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.header("Content-Type"), "");
  auto unknown = get("name=bob");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body(), "{\"error\": \"failed to get name bob@example.com\"}\n");
}

}  // namespace
}  // namespace hg
