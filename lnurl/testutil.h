// Test helpers of the pay flow (tests only): a store in a temporary
// directory, records written straight into it, requests in memory and a
// capture of log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "lnurl/lnurl.h"
#include "platform/http/message.h"
#include "tests/support/node_peer.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "store/db.h"

namespace hg::lnurltest {

// One store per test process, in a temporary directory that goes at exit;
// none when it could not be opened.
inline kv::Store* testStore() {
  struct TempStore {
    hg::testing::ScopedTempDir dir;
    std::unique_ptr<kv::Store> store;
    TempStore() {
      if (auto st = kv::open(dir.path() + "/store")) store = std::move(*st);
    }
    ~TempStore() { store.reset(); }  // closed before its directory goes
  };
  static TempStore t;
  return t.store.get();
}

inline void put(const Params& p) {
  kv::Store* st = testStore();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->set(getID(p.Name, p.Domain, runtime().s), encodeParams(p)).has_value());
}

inline Params user(std::string name, std::string kind = "none", std::string host = "") {
  Params p;
  p.Name = std::move(name);
  p.Domain = "example.com";
  p.Kind = std::move(kind);
  p.Host = std::move(host);
  return p;
}

inline http::Request get(const std::string& user, const std::string& rawQuery = "",
                         const std::string& host = "example.com") {
  http::Request r;
  r.method = "GET";
  r.path = "/.well-known/lnurlp/" + user;
  r.rawQuery = rawQuery;
  r.target = r.path + (rawQuery.empty() ? "" : "?" + rawQuery);
  r.headers = {{"Host", host}};
  r.vars["user"] = user;
  EXPECT_TRUE(r.parseFields());  // as the server does before any handler
  return r;
}

// Percent-encodes everything but unreserved characters.
inline std::string esc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log.setSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log.setSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  bool has(std::string_view part) {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// The runtime of one pay-flow test: the test store, DOMAIN example.com and
// no server identity, changed as the test needs; restored when it ends.
class TestRuntime : public ScopedRuntime {
 public:
  TestRuntime()
      : ScopedRuntime([](Runtime& rt) {
          rt.db = testStore();
          rt.s.Domain = "example.com";
          initNostrIdentity(rt, "");
        }) {}
};

// Callbacks of a user whose kind has no backend: an amount that passes every
// check ends in "Couldn't create invoice." without any network call.
class NoBackendUserTest : public ::testing::Test {
 protected:
  void SetUp() override { put(user("nob", "nobackend")); }
  TestRuntime runtime_;
};

// The one Node folder and runner of the test support.
using hg::testing::nodeDir;
using hg::testing::runNode;

}  // namespace hg::lnurltest
