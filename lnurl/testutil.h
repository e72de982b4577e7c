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

#include "core/settings.h"
#include "platform/http/message.h"
#include "tests/support/node_peer.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "store/db.h"

namespace hg::lnurltest {

inline void ensureStore() {
  static std::unique_ptr<kv::Store> store = [] {
    auto st = kv::open(hg::testing::tempDir() + "/store");
    if (!st) return std::unique_ptr<kv::Store>();
    return std::move(*st);
  }();
  db = store.get();
  ASSERT_NE(db, nullptr);
}

inline void put(const Params& p) {
  ensureStore();
  ASSERT_TRUE(db->set(getID(p.Name, p.Domain), encodeParams(p)).has_value());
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

// Settings that a test changes, restored afterwards.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(s) {}
  ~SettingsGuard() { s = saved_; }

 private:
  Settings saved_;
};

// tests/node of this source tree.
// Callbacks of a user whose kind has no backend: an amount that passes every
// check ends in "Couldn't create invoice." without any network call.
class NoBackendUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureStore();
    s.Domain = "example.com";
    put(user("nob", "nobackend"));
  }
  SettingsGuard guard_;
};

inline std::string nodeDir() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "node").string();
}

// Runs node in tests/node: the script file with input on standard input, or,
// with script empty, the module code with the input's path in HG_IN.
inline std::string runNode(const std::string& script, const std::string& input, const std::string& code = "") {
  std::string dir = hg::testing::tempDir();
  std::ofstream(dir + "/in") << input;
  std::ofstream(dir + "/code.mjs") << code;
  std::string cmd = "cd '" + nodeDir() + "' && ";
  if (script.empty())
    cmd += "HG_IN='" + dir + "/in' node --input-type=module < '" + dir + "/code.mjs'";
  else
    cmd += "node '" + script + "' < '" + dir + "/in'";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace hg::lnurltest
