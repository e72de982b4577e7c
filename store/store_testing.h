// Test fixture for the store tests: a fresh RocksDB store in its own
// temporary directory installed as hg::db, known settings, and the real
// SaveName hooks restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "platform/kv/kv.h"
#include "store/db.h"
#include "store/savename.h"

namespace hg::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hg-store-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string sub(const std::string& n) const { return (path / n).string(); }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = s;
    s.Secret = "test-secret";
    s.GlobalUsers = false;
    s.GetNostrProfile = false;
    s.AllowRegistration = true;
    s.Domain = "example.com";
    auto st = kv::open(dir.sub("current.db"));
    ASSERT_TRUE(st.has_value()) << st.error().text;
    store = std::move(*st);
    db = store.get();
  }
  void TearDown() override {
    db = nullptr;
    store.reset();
    s = saved_;
    resetSaveNameHooks();
  }

  // Raw stored value, or "" when absent.
  std::string raw(const std::string& key) {
    auto v = store->get(key);
    return v ? *v : std::string();
  }
  bool has(const std::string& key) { return store->get(key).has_value(); }

  TempDir dir;
  std::unique_ptr<kv::Store> store;

 private:
  Settings saved_;
};

}  // namespace hg::testing
