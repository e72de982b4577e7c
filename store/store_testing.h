// Test fixture for the store tests: a fresh RocksDB store in its own
// temporary directory as the runtime's store, known settings and the real
// SaveName hooks, all for one test (the runtime is restored afterwards).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime.h"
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
    auto st = kv::open(dir.sub("current.db"));
    ASSERT_TRUE(st.has_value()) << st.error().text;
    store = std::move(*st);
    scope.edit([&](Runtime& rt) {
      rt.s.Secret = "test-secret";
      rt.s.GlobalUsers = false;
      rt.s.GetNostrProfile = false;
      rt.s.AllowRegistration = true;
      rt.s.Domain = "example.com";
      rt.db = store.get();
      rt.saveNameHooks = {};
    });
  }

  // Raw stored value, or "" when absent.
  std::string raw(const std::string& key) {
    auto v = store->get(key);
    return v ? *v : std::string();
  }
  bool has(const std::string& key) { return store->get(key).has_value(); }

  TempDir dir;
  std::unique_ptr<kv::Store> store;
  // Ends first: the runtime this test replaced is back before the store closes.
  ScopedRuntime scope;
};

}  // namespace hg::testing
