#include "platform/kv/kv.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hg-kv-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string sub(const std::string& n) const { return (path / n).string(); }
};

TEST(Kv, SetGetDeleteAndNotFound) {
  TempDir t;
  auto st = hg::kv::open(t.sub("db"));
  ASSERT_TRUE(st.has_value()) << st.error().text;
  auto& db = **st;

  auto miss = db.get("nope");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().isNotFound());
  EXPECT_EQ(miss.error().text, "not found");
  EXPECT_FALSE(miss.error().text.empty());

  std::string binKey("a\0b\xff", 4), binVal("\0\x01value\xfe", 8);
  ASSERT_TRUE(db.set(binKey, binVal).has_value());
  auto got = db.get(binKey);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, binVal);

  ASSERT_TRUE(db.set(binKey, "second").has_value());
  EXPECT_EQ(*db.get(binKey), "second");

  ASSERT_TRUE(db.del(binKey).has_value());
  EXPECT_TRUE(db.get(binKey).error().isNotFound());
  EXPECT_TRUE(db.del("never-there").has_value());
}

TEST(Kv, IteratesInByteOrderOverASnapshot) {
  TempDir t;
  auto st = hg::kv::open(t.sub("db"));
  ASSERT_TRUE(st.has_value());
  auto& db = **st;
  for (const char* k : {"b", "\xc3\x80", "a", "B", "ab"}) ASSERT_TRUE(db.set(k, std::string("v-") + k).has_value());

  auto it = db.iterate();
  ASSERT_TRUE(db.set("aa", "late").has_value());  // after the iterator opened: not seen
  ASSERT_TRUE(db.del("b").has_value());           // still seen by the snapshot
  std::string keys;
  for (it->seekToFirst(); it->valid(); it->next()) {
    keys += std::string(it->key()) + "|";
    EXPECT_EQ(it->value(), "v-" + std::string(it->key()));
  }
  EXPECT_TRUE(it->status().has_value());
  EXPECT_EQ(keys, "B|a|ab|b|\xc3\x80|");
}

TEST(Kv, ValuesSurviveReopen) {
  TempDir t;
  {
    auto st = hg::kv::open(t.sub("db"));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->set("k", "v").has_value());
  }
  auto st = hg::kv::open(t.sub("db"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*(*st)->get("k"), "v");
}

TEST(Kv, OpenCreatesMissingParentDirectories) {
  TempDir t;
  std::string deep = t.sub("not/yet/there/site-multiple.db");
  {
    auto st = hg::kv::open(deep);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    ASSERT_TRUE((*st)->set("k", "v").has_value());
  }
  auto st = hg::kv::open(deep);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(*(*st)->get("k"), "v");
}

TEST(Kv, OpenOfAFileFails) {
  TempDir t;
  std::string file = t.sub("file");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  for (const std::string& path : {file, file + "/below"}) {
    auto st = hg::kv::open(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_FALSE(st.error().isNotFound());
    EXPECT_FALSE(st.error().text.empty());
  }
}

// The child process of SecondProcessGetsLockError (this binary again, with
// HG_KV_LOCK_DIR set): opens that directory, prints the outcome and exits
// before any test runs. Not a test itself, so it never shows as skipped.
[[maybe_unused]] const bool kLockChild = [] {
  const char* dir = std::getenv("HG_KV_LOCK_DIR");
  if (!dir) return false;
  auto st = hg::kv::open(dir);
  if (st.has_value()) {
    std::fputs("OPENED\n", stdout);
  } else {
    std::fputs(("FAILED " + st.error().text + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  _exit(0);
}();

TEST(Kv, SecondProcessGetsLockError) {
  TempDir t;
  std::string dir = t.sub("db");
  auto st = hg::kv::open(dir);
  ASSERT_TRUE(st.has_value());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("HG_KV_LOCK_DIR=" + dir);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("FAILED "), std::string::npos) << out;
  EXPECT_NE(out.find("lock"), std::string::npos) << out;
  EXPECT_EQ(out.find("OPENED"), std::string::npos) << out;
}

}  // namespace
