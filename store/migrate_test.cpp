/*
 * Runs tryMigrate and tryMigrateInto against real stores on disk and checks the records, the log
 * text and the older store's files. Each test runs inside its own temporary folder, because an
 * older store's path is also the domain written into its records, so stores must be reachable by
 * bare relative names. fill() writes a store, the migration runs, and dump() or files() reads the
 * outcome, while the log sink gathers every line into one string. Stores are closed between these
 * steps, since RocksDB lets one read-write opener at a time hold a directory.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/log/log.h"
#include "store/store_testing.h"

namespace hg {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.editSettings([](Settings& s) {
      s.Secret = "test-secret";
      s.GlobalUsers = false;
    });
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // Saved before the chdir below, so that TearDown can leave the temporary folder before dir is
    // destroyed.
    cwd_ = buf;
    // A death test's child process (this binary again, told which death test
    // to run) runs SetUp again and ends by _Exit, so its folder is made
    // inside the parent's, which the parent removes.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
      if (const char* parent = std::getenv("HG_MIGRATE_TEST_DIR")) {
        std::filesystem::remove(dir.path);
        dir.path = std::filesystem::path(parent) / "child";
        std::filesystem::create_directories(dir.path);
      }
    } else {
      // The environment is inherited by the death test's child process, which finds this folder
      // through it.
      setenv("HG_MIGRATE_TEST_DIR", dir.path.c_str(), 1);
    }
    ASSERT_EQ(chdir(dir.path.c_str()), 0);  // older stores live relative to the working directory
    // The sink captures this fixture, so TearDown must unset it before lines is destroyed.
    log.setSink([this](std::string_view line) { lines += line; });
  }
  void TearDown() override {
    log.setSink(nullptr);
    (void)chdir(cwd_.c_str());
  }

  // The store closes when st goes out of scope, leaving the path free for the migration to open. A
  // failed ASSERT here returns from fill() only; the calling test goes on.
  static void fill(const std::string& path, const std::vector<std::pair<std::string, std::string>>& kvs) {
    auto st = kv::open(path);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    for (auto& [k, v] : kvs) ASSERT_TRUE((*st)->set(k, v).has_value());
  }
  // Opens the store for writing, which may itself change its files. A test comparing files() must
  // therefore take its snapshot after one dump() and compare before the next.
  static std::vector<std::pair<std::string, std::string>> dump(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = kv::open(path);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the next
    // line handles the failure.
    EXPECT_TRUE(st.has_value());
    if (!st) return out;
    auto it = (*st)->iterate();
    for (it->seekToFirst(); it->valid(); it->next()) out.emplace_back(it->key(), it->value());
    return out;
  }

  // Every file below path with its bytes.
  static std::map<std::string, std::string> files(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      std::string content;
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      }
      // A directory is entered with empty content, so a folder that was added or removed also
      // shows as a difference.
      out.emplace(e.path().string(), std::move(content));
    }
    return out;
  }

  testing::TempDir dir;
  std::string lines;
  const std::string current = "current-multiple.db";
  ScopedRuntime scope_;

 private:
  std::string cwd_;
};

// An absent path returns before the current store is opened, so that store is not even created.
TEST_F(MigrateTest, NoOlderStoreDoesNothing) {
  tryMigrate("example.com", current, runtime().s);
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(std::filesystem::exists(current));
}

TEST_F(MigrateTest, CopiesRecordsUnderTheirNewKeys) {
  // One record per case: k1 has a foreign domain and a pin to be replaced and cleared, k2 does not
  // decode, k3 has no name, and zzz collides with a key already in the current store.
  fill("example.com", {
                          {"k1", R"({"name":"Alice","domain":"old.org","kind":"lnd","pin":"secret","X":1})"},
                          {"k2", "not json"},
                          {"k3", R"({"kind":"forward","host":"https://f"})"},
                          {"zzz", R"({"name":"bob","kind":"lnbits","key":"inv"})"},
                      });
  fill(current, {{"bob@example.com", R"({"name":"bob","kind":"changed"})"}, {"keep@x.org", "{}"}});
  auto olderBefore = dump("example.com");
  auto olderFiles = files("example.com");

  tryMigrate("example.com", current, runtime().s);
  EXPECT_EQ(files("example.com"), olderFiles);  // not one byte of the older store changed

  auto got = dump(current);
  std::map<std::string, std::string> m(got.begin(), got.end());
  ASSERT_EQ(m.size(), 4u);
  Params alice;
  alice.Name = "Alice";
  alice.Domain = "example.com";
  alice.Kind = "lnd";
  // The key has the name in lower case while the record keeps "Alice" as written.
  EXPECT_EQ(m["alice@example.com"], encodeParams(alice));
  Params unnamed;
  unnamed.Domain = "example.com";
  unnamed.Kind = "forward";
  unnamed.Host = "https://f";
  EXPECT_EQ(m["@example.com"], encodeParams(unnamed));
  Params bob;
  bob.Name = "bob";
  bob.Domain = "example.com";
  bob.Kind = "lnbits";
  bob.Key = "inv";
  EXPECT_EQ(m["bob@example.com"], encodeParams(bob));  // replaced without any check
  EXPECT_EQ(m["keep@x.org"], "{}");

  EXPECT_EQ(dump("example.com"), olderBefore);  // the older store is only read

  EXPECT_NE(lines.find("INF Migrating db db=example.com\n"), std::string::npos) << lines;
  // The key is logged before its value is decoded, so k2 has a line too.
  for (const char* k : {"k1", "k2", "k3", "zzz"})
    EXPECT_NE(lines.find(std::string("DBG Migrating key key=") + k + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("DBG Unmarshal error error="), std::string::npos) << lines;
  // Record values stay out of the log, the pin of k1 among them.
  EXPECT_EQ(lines.find("secret"), std::string::npos);
}

TEST_F(MigrateTest, GlobalUsersLaterDomainWins) {
  // Keys now leave out the domain, so sam of a.org and Sam of b.org both map to "sam", and the
  // store migrated last overwrites the first.
  scope_.editSettings([](Settings& s) { s.GlobalUsers = true; });
  fill("a.org", {{"x", R"({"name":"sam","kind":"lnd","host":"from-a"})"}});
  fill("b.org", {{"y", R"({"name":"Sam","kind":"lnd","host":"from-b"})"}});
  for (const char* d : {"a.org", "b.org"}) tryMigrate(d, current, runtime().s);
  auto got = dump(current);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "sam");
  auto p = decodeParams(got[0].second);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Host, "from-b");
  EXPECT_EQ(p->Domain, "b.org");
  EXPECT_EQ(p->Name, "Sam");
}

TEST_F(MigrateTest, UnopenableStoresAreFatal) {
  // This style runs the test again from its start in the child, which is why SetUp handles a child
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.setSink(nullptr);  // the child writes to standard error
  // A folder that holds a store (its CURRENT file) that does not open.
  std::filesystem::create_directories("broken.org");
  { std::ofstream("broken.org/CURRENT") << "MANIFEST-000009\n"; }
  // The current store opens first here; the older one then fails, and the logged path tells which
  // of the two it was.
  EXPECT_EXIT(tryMigrate("broken.org", current, runtime().s), ::testing::ExitedWithCode(1),
              "failed to open db\\. error=.* path=broken\\.org");

  // An empty list still creates a store, so ok.org passes the older-store check and the failure
  // comes from the target, whose parent is a plain file.
  fill("ok.org", {});
  { std::ofstream("file.org") << "not a store"; }
  EXPECT_EXIT(tryMigrate("ok.org", "file.org/sub", runtime().s), ::testing::ExitedWithCode(1),
              "failed to open db\\. error=.* path=file\\.org/sub");
}

// A folder or file that merely carries a served domain's name (the site's
// own web root, say) is no older store: one info line, nothing created,
// opened or changed, and the next domain is still migrated.
TEST_F(MigrateTest, WhatHoldsNoStoreIsSkipped) {
  std::filesystem::create_directories("example.org/img");
  { std::ofstream("example.org/index.html") << "<h1>hi</h1>"; }
  { std::ofstream("example.org/img/notes.txt") << "mine"; }
  { std::ofstream("file.org") << "not a store"; }
  fill("b.org", {{"x", R"({"name":"sam","kind":"lnd"})"}});
  auto before = files("example.org");

  for (const char* d : {"example.org", "file.org"}) tryMigrate(d, current, runtime().s);
  EXPECT_FALSE(std::filesystem::exists(current));
  tryMigrate("b.org", current, runtime().s);
  auto target = kv::open("target.db");
  ASSERT_TRUE(target.has_value());
  tryMigrateInto("example.org", **target, runtime().s);

  EXPECT_EQ(files("example.org"), before);
  // The whole log is compared, so an extra line or another order fails too.
  EXPECT_EQ(lines,
            "INF no older store in example.org db=example.org\n"
            "INF no older store in file.org db=file.org\n"
            "INF Migrating db db=b.org\n"
            "DBG Migrating key key=x\n"
            "INF no older store in example.org db=example.org\n");
  EXPECT_EQ(dump(current).size(), 1u);
}

TEST_F(MigrateTest, IntoAnOpenStoreByTheSameRules) {
  fill("example.com", {{"k1", R"({"name":"Alice","kind":"lnd","pin":"secret"})"}, {"k2", "not json"}});
  auto olderFiles = files("example.com");
  auto target = kv::open("target.db");  // stands for the PostgreSQL store: any open kv::Store
  ASSERT_TRUE(target.has_value());
  tryMigrateInto("example.com", **target, runtime().s);
  tryMigrateInto("absent.org", **target, runtime().s);  // no older store: nothing
  Params alice;
  alice.Name = "Alice";
  alice.Domain = "example.com";
  alice.Kind = "lnd";
  // Read through the handle opened above, which shows that the migration left the store open.
  EXPECT_EQ(*(*target)->get("alice@example.com"), encodeParams(alice));
  EXPECT_EQ(files("example.com"), olderFiles);
  EXPECT_NE(lines.find("DBG Unmarshal error error="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("absent.org"), std::string::npos) << lines;
}

}  // namespace
}  // namespace hg
