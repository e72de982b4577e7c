#include "platform/kv/kv.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/kv/postgres.h"
#include "tests/support/pg_server.h"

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

// Each case runs on both stores: RocksDB in a temporary directory and
// PostgreSQL in a fresh database of the test binary's own server.
enum class Impl { Rocks, Postgres };

// "k" and i in five digits.
std::string key5(int i) {
  std::string d = std::to_string(i);
  return "k" + std::string(5 - d.size(), '0') + d;
}

// The binary's own server, started by the first test that needs it.
std::unique_ptr<hg::testing::PgServer>& pgServerSlot() {
  static std::unique_ptr<hg::testing::PgServer> srv;
  return srv;
}
hg::testing::PgServer& pgServer() {
  auto& srv = pgServerSlot();
  if (!srv) {
    srv = std::make_unique<hg::testing::PgServer>();
    std::string why;
    if (!srv->start(&why)) ADD_FAILURE() << "PostgreSQL did not start: " << why;
  }
  return *srv;
}

// Stops the server (and removes its directory) when the binary ends.
class PgEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { pgServerSlot().reset(); }
};
const auto* const kPgEnv = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

class KvBoth : public ::testing::TestWithParam<Impl> {
 protected:
  // A store that a reopen() call reaches again.
  std::unique_ptr<hg::kv::Store> openStore() {
    if (GetParam() == Impl::Rocks) {
      auto st = hg::kv::open(t.sub("db"));
      EXPECT_TRUE(st.has_value()) << st.error().text;
      return st ? std::move(*st) : nullptr;
    }
    if (db_.empty()) db_ = pgServer().createDatabase();
    EXPECT_FALSE(db_.empty());
    auto st = hg::kv::openPostgres(pgServer().url(db_), {.poolSize = 4});
    EXPECT_TRUE(st.has_value()) << st.error().text;
    return st ? std::move(st->store) : nullptr;
  }
  TempDir t;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(Stores, KvBoth, ::testing::Values(Impl::Rocks, Impl::Postgres),
                         [](const ::testing::TestParamInfo<Impl>& p) { return p.param == Impl::Rocks ? "RocksDB" : "PostgreSQL"; });

TEST_P(KvBoth, SetGetDeleteAndNotFound) {
  auto st = openStore();
  ASSERT_TRUE(st);
  auto& db = *st;

  auto miss = db.get("nope");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().isNotFound());
  EXPECT_EQ(miss.error().text, "not found");

  // NUL bytes, quotes, backslashes and bytes that are not UTF-8 go through
  // unchanged, in keys and values.
  static const char kKey[] = "a\0b\xff'\"\\;--";
  static const char kVal[] = "\0\x01value\xfe'); DROP TABLE harrowgap_kv; --";
  const std::string binKey(kKey, sizeof kKey - 1), binVal(kVal, sizeof kVal - 1);
  ASSERT_TRUE(db.set(binKey, binVal).has_value());
  auto got = db.get(binKey);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, binVal);
  EXPECT_TRUE(db.get(std::string("a\0b", 3)).error().isNotFound());  // no truncation at NUL

  ASSERT_TRUE(db.set(binKey, "second").has_value());
  EXPECT_EQ(*db.get(binKey), "second");
  ASSERT_TRUE(db.set("", "").has_value());  // the empty key and value are ordinary
  EXPECT_EQ(*db.get(""), "");

  ASSERT_TRUE(db.del(binKey).has_value());
  EXPECT_TRUE(db.get(binKey).error().isNotFound());
  EXPECT_TRUE(db.del("never-there").has_value());
}

TEST_P(KvBoth, IteratesInByteOrderOverASnapshot) {
  auto st = openStore();
  ASSERT_TRUE(st);
  auto& db = *st;
  for (const char* k : {"b", "\xc3\x80", "a", "B", "ab", "\xff", "a\x01"})
    ASSERT_TRUE(db.set(k, std::string("v-") + k).has_value());

  auto it = db.iterate();
  it->seekToFirst();
  ASSERT_TRUE(db.set("aa", "late").has_value());  // after the iterator opened: not seen
  ASSERT_TRUE(db.del("b").has_value());           // still seen by the snapshot
  std::string keys;
  for (; it->valid(); it->next()) {
    keys += std::string(it->key()) + "|";
    EXPECT_EQ(it->value(), "v-" + std::string(it->key()));
  }
  EXPECT_TRUE(it->status().has_value());
  EXPECT_EQ(keys, "B|a|a\x01|ab|b|\xc3\x80|\xff|");
}

TEST_P(KvBoth, IteratesManyKeysInOrder) {
  auto st = openStore();
  ASSERT_TRUE(st);
  hg::kv::Batch b;
  for (int i = 0; i < 2345; ++i) b.set(key5(i), std::to_string(i));
  ASSERT_TRUE(st->write(b).has_value());
  auto it = st->iterate();
  int n = 0;
  for (it->seekToFirst(); it->valid(); it->next(), ++n) {
    ASSERT_EQ(it->key(), key5(n));
    ASSERT_EQ(it->value(), std::to_string(n));
  }
  EXPECT_TRUE(it->status().has_value());
  EXPECT_EQ(n, 2345);
}

TEST_P(KvBoth, ValuesSurviveReopen) {
  {
    auto st = openStore();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->set("k", "v").has_value());
  }
  auto st = openStore();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st->get("k"), "v");
}

TEST_P(KvBoth, BatchIsAllOrNothing) {
  auto st = openStore();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->set("old", "o").has_value());
  ASSERT_TRUE(st->set("taken", "t").has_value());

  hg::kv::Batch move;
  move.del("old").insert("new", "n");
  ASSERT_TRUE(st->write(move).has_value());
  EXPECT_TRUE(st->get("old").error().isNotFound());
  EXPECT_EQ(*st->get("new"), "n");

  // An insert onto a present key fails the whole batch, writes before it included.
  hg::kv::Batch clash;
  clash.set("x", "1").del("new").insert("taken", "mine");
  auto r = st->write(clash);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isConflict()) << r.error().text;
  EXPECT_TRUE(st->get("x").error().isNotFound());
  EXPECT_EQ(*st->get("new"), "n");
  EXPECT_EQ(*st->get("taken"), "t");

  // Later operations on one key win, as if applied one after the other.
  hg::kv::Batch again;
  again.set("d", "1").set("e", "x").set("d", "2").del("e").set("e", "y").insert("f", "1").set("f", "2");
  ASSERT_TRUE(st->write(again).has_value());
  EXPECT_EQ(*st->get("d"), "2");
  EXPECT_EQ(*st->get("e"), "y");
  EXPECT_EQ(*st->get("f"), "2");

  EXPECT_TRUE(st->write(hg::kv::Batch{}).has_value());
}

// A batch's conditions hold together or the batch writes nothing; each
// case starts from a="A", b="B", c absent.
TEST_P(KvBoth, ConditionalBatchesApplyWholeOrNotAtAll) {
  auto st = openStore();
  ASSERT_TRUE(st);
  using hg::kv::Batch;
  struct Case {
    const char* what;
    std::function<void(Batch&)> build;
    bool conflict;
    std::optional<std::string> a, b, c;  // afterwards; nullopt: absent
  };
  const Case cases[] = {
      {"replace of the value held", [](Batch& x) { x.replace("a", "A", "A2"); }, false, "A2", "B", std::nullopt},
      {"replace of another value", [](Batch& x) { x.replace("a", "B", "A2"); }, true, "A", "B", std::nullopt},
      {"replace of an absent key", [](Batch& x) { x.replace("c", "", "C"); }, true, "A", "B", std::nullopt},
      {"replace by the same value", [](Batch& x) { x.replace("a", "A", "A").set("c", "C"); }, false, "A", "B", "C"},
      {"delIf of the value held", [](Batch& x) { x.delIf("a", "A"); }, false, std::nullopt, "B", std::nullopt},
      {"delIf of another value", [](Batch& x) { x.delIf("a", "a"); }, true, "A", "B", std::nullopt},
      {"delIf of an absent key", [](Batch& x) { x.delIf("c", ""); }, true, "A", "B", std::nullopt},
      {"a move whose conditions hold", [](Batch& x) { x.delIf("a", "A").replace("b", "B", "B2").insert("c", "C"); },
       false, std::nullopt, "B2", "C"},
      {"a move whose last condition fails", [](Batch& x) { x.delIf("a", "A").set("c", "C").replace("b", "X", "B2"); },
       true, "A", "B", std::nullopt},
      {"a move whose insert meets a key", [](Batch& x) { x.replace("a", "A", "A2").insert("b", "mine"); }, true, "A",
       "B", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch reset;
    reset.set("a", "A").set("b", "B").del("c");
    ASSERT_TRUE(st->write(reset).has_value());
    Batch b;
    c.build(b);
    auto r = st->write(b);
    EXPECT_EQ(r.has_value(), !c.conflict);
    if (!r) {
      EXPECT_TRUE(r.error().isConflict()) << r.error().text;
    }
    for (auto [key, want] : {std::pair{"a", c.a}, std::pair{"b", c.b}, std::pair{"c", c.c}}) {
      auto got = st->get(key);
      if (want) {
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(*got, *want) << key;
      } else {
        EXPECT_TRUE(got.error().isNotFound()) << key;
      }
    }
  }
}

TEST_P(KvBoth, ConcurrentInsertsOfOneKeyHaveOneWinner) {
  auto a = openStore();
  // PostgreSQL: a second handle, as a second instance has. RocksDB allows
  // one handle: both threads share it.
  auto b = GetParam() == Impl::Postgres ? openStore() : nullptr;
  ASSERT_TRUE(a && (b || GetParam() == Impl::Rocks));
  for (int round = 0; round < 20; ++round) {
    std::string key = "claim-" + std::to_string(round);
    std::latch go(2);
    std::atomic<int> wins{0}, conflicts{0};
    auto claim = [&](hg::kv::Store& s, std::string who) {
      go.arrive_and_wait();
      hg::kv::Batch ins;
      ins.insert(key, who);
      auto r = s.write(ins);
      if (r) ++wins;
      else if (r.error().isConflict()) ++conflicts;
    };
    std::thread t1(claim, std::ref(*a), "one");
    std::thread t2(claim, std::ref(b ? *b : *a), "two");
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(conflicts.load(), 1);
  }
}

TEST_P(KvBoth, ReplaceIsCompareAndSet) {
  auto st = openStore();
  ASSERT_TRUE(st);
  std::string bin("v\0'; --", 7);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the key's value first (nullopt: absent)
    std::string expected;
    std::optional<std::string> value;  // nullopt: delete
    bool conflict;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"equal value is replaced", "old", "old", "new", false, "new"},
      {"equal value is deleted", "old", "old", std::nullopt, false, std::nullopt},
      {"another value stays", "other", "old", "new", true, "other"},
      {"another value is not deleted", "other", "old", std::nullopt, true, "other"},
      {"a prefix is not equal", "old!", "old", "new", true, "old!"},
      {"absent key is not created", std::nullopt, "", "new", true, std::nullopt},
      {"empty value is a value", "", "", "x", false, "x"},
      {"binary values compare whole", bin, bin, bin + "2", false, bin + "2"},
      {"binary values differ after NUL", bin, std::string("v\0", 2), "x", true, bin},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "cas-" + std::to_string(n++);
    if (c.before) {
      ASSERT_TRUE(st->set(key, *c.before).has_value());
    }
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    auto r = st->replace(key, c.expected, value);
    EXPECT_EQ(r.has_value(), !c.conflict);
    if (!r) {
      EXPECT_TRUE(r.error().isConflict()) << r.error().text;
    }
    auto got = st->get(key);
    if (c.after) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.after);
    } else {
      EXPECT_TRUE(got.error().isNotFound());
    }
  }
}

// Many compare-and-sets in one call, more than one statement's worth: each
// applies exactly when its own condition holds, whatever the others do; a
// key repeated later in the list sees the earlier entry's outcome.
TEST_P(KvBoth, ReplaceEachAppliesEveryConditionThatHolds) {
  auto st = openStore();
  ASSERT_TRUE(st);
  std::string bin("v\0'; --", 7);
  std::vector<hg::kv::Store::Replacement> list;
  std::vector<bool> expected;
  std::vector<std::optional<std::string>> after;  // per key, in list order
  for (int i = 0; i < 1203; ++i) {
    std::string key = "many-" + std::to_string(i);
    switch (i % 3) {
      case 0:  // holds
        ASSERT_TRUE(st->set(key, bin + std::to_string(i)).has_value());
        list.push_back({key, bin + std::to_string(i), "new" + std::to_string(i)});
        expected.push_back(true);
        after.push_back("new" + std::to_string(i));
        break;
      case 1:  // another value
        ASSERT_TRUE(st->set(key, "other").has_value());
        list.push_back({key, "old", "new"});
        expected.push_back(false);
        after.push_back("other");
        break;
      default:  // absent: not created
        list.push_back({key, "", "new"});
        expected.push_back(false);
        after.push_back(std::nullopt);
    }
  }
  list.push_back({"many-0", "new0", "again"});  // after the first entry for the key
  expected.push_back(true);
  after.push_back("again");
  list.push_back({"many-3", bin + "3", "stale"});  // expects what is gone
  expected.push_back(false);
  after.push_back("new3");
  auto r = st->replaceEach(list);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, expected);
  for (std::size_t i = 0; i < list.size() - 2; ++i) {
    const std::optional<std::string>& want = i == 0 ? after[list.size() - 2] : i == 3 ? after.back() : after[i];
    auto got = st->get(list[i].key);
    ASSERT_EQ(got.has_value(), want.has_value()) << list[i].key;
    if (want) {
      EXPECT_EQ(*got, *want) << list[i].key;
    }
  }
  auto none = st->replaceEach({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(KvBoth, ConcurrentReplacesOfOneValueHaveOneWinner) {
  auto a = openStore();
  auto b = GetParam() == Impl::Postgres ? openStore() : nullptr;
  ASSERT_TRUE(a && (b || GetParam() == Impl::Rocks));
  for (int round = 0; round < 20; ++round) {
    std::string key = "lease-" + std::to_string(round);
    ASSERT_TRUE(a->set(key, "free").has_value());
    std::latch go(2);
    std::atomic<int> wins{0}, conflicts{0};
    std::mutex mu;
    std::string winner;  // the value of the replace that succeeded
    auto take = [&](hg::kv::Store& s, std::string who) {
      go.arrive_and_wait();
      auto r = s.replace(key, "free", who);
      if (r) {
        ++wins;
        std::lock_guard lk(mu);
        winner = who;
      } else if (r.error().isConflict()) {
        ++conflicts;
      }
    };
    std::thread t1(take, std::ref(*a), "one");
    std::thread t2(take, std::ref(b ? *b : *a), "two");
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(conflicts.load(), 1);
    auto v = a->get(key);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, winner);
  }
}

TEST_P(KvBoth, SharedOnlyForPostgres) {
  auto st = openStore();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->shared(), GetParam() == Impl::Postgres);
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

namespace {

// Every file below dir with its bytes.
std::map<std::string, std::string> snapshotFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) {
      std::string name = e.path().string();
      name += '/';
      out[name] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(KvReadOnly, ReadsAndLeavesEveryFileAsItWas) {
  TempDir t;
  std::string dir = t.sub("older");
  {
    auto st = hg::kv::open(dir);
    ASSERT_TRUE(st.has_value());
    for (int i = 0; i < 50; ++i) {
      std::string key(1, 'k');
      key += std::to_string(i);
      ASSERT_TRUE((*st)->set(key, "v").has_value());
    }
  }
  auto before = snapshotFiles(dir);
  {
    auto ro = hg::kv::openReadOnly(dir);
    ASSERT_TRUE(ro.has_value()) << ro.error().text;
    EXPECT_EQ(*(*ro)->get("k7"), "v");
    int n = 0;
    auto it = (*ro)->iterate();
    for (it->seekToFirst(); it->valid(); it->next()) ++n;
    EXPECT_EQ(n, 50);
    EXPECT_FALSE((*ro)->set("k", "v").has_value());
    EXPECT_FALSE((*ro)->del("k7").has_value());
    hg::kv::Batch b;
    b.set("x", "y");
    EXPECT_FALSE((*ro)->write(b).has_value());
    // A second reader at the same time: nothing is locked.
    auto ro2 = hg::kv::openReadOnly(dir);
    EXPECT_TRUE(ro2.has_value());
  }
  EXPECT_EQ(snapshotFiles(dir), before);
}

// A checkpoint of a store that stays open and is written to: the copy opens
// as the store stood, writes after it stay out, nothing is overwritten.
TEST(KvCheckpoint, CopiesAnOpenStoreAsItStood) {
  TempDir t;
  const std::string dir = t.sub("live"), copy = t.sub("copy");
  auto st = hg::kv::open(dir);
  ASSERT_TRUE(st.has_value());
  for (int i = 0; i < 200; ++i) {
    std::string key(1, 'k');
    key += std::to_string(i);
    ASSERT_TRUE((*st)->set(key, std::string(100, 'v')).has_value());
  }
  ASSERT_TRUE((*st)->del("k5").has_value());
  auto made = hg::kv::checkpoint(dir, copy);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  ASSERT_TRUE((*st)->set("later", "x").has_value());

  auto cp = hg::kv::open(copy);  // a store of its own: writable, no lock shared with dir
  ASSERT_TRUE(cp.has_value()) << cp.error().text;
  int n = 0;
  auto it = (*cp)->iterate();
  for (it->seekToFirst(); it->valid(); it->next()) ++n;
  EXPECT_EQ(n, 199);
  EXPECT_TRUE((*cp)->get("k5").error().isNotFound());
  EXPECT_TRUE((*cp)->get("later").error().isNotFound());

  struct Refused {
    std::string from, into, text;
  } refused[] = {{dir, copy, "already exists: " + copy}, {t.sub("absent"), t.sub("c2"), "no store in " + t.sub("absent")}};
  for (const Refused& r : refused) {
    auto again = hg::kv::checkpoint(r.from, r.into);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, r.text);
  }
  EXPECT_FALSE(fs::exists(t.sub("c2")));
}

TEST(KvReadOnly, NoStoreFailsAndWritesNothing) {
  TempDir t;
  const std::string empty = t.sub("empty"), other = t.sub("other"), absent = t.sub("absent"), note = t.sub("other/note.txt");
  fs::create_directory(empty);
  fs::create_directory(other);
  std::ofstream(note) << "not a store";
  auto before = snapshotFiles(t.path);
  for (const std::string& p : {empty, other, absent, note}) {
    auto ro = hg::kv::openReadOnly(p);
    ASSERT_FALSE(ro.has_value()) << p;
    EXPECT_FALSE(ro.error().isNotFound());
    EXPECT_NE(ro.error().text.find(p), std::string::npos) << ro.error().text;
  }
  EXPECT_EQ(snapshotFiles(t.path), before);
  EXPECT_FALSE(fs::exists(absent));
}

// PostgreSQL only: the server going away and coming back, start-up
// failures, the pool's limit.
class KvPostgres : public ::testing::Test {
 protected:
  std::unique_ptr<hg::kv::Store> openStore(hg::kv::PostgresOptions o = {.poolSize = 4}) {
    if (db_.empty()) db_ = pgServer().createDatabase();
    auto st = hg::kv::openPostgres(pgServer().url(db_), o);
    EXPECT_TRUE(st.has_value()) << st.error().text;
    return st ? std::move(st->store) : nullptr;
  }
  static void expectNoPassword(const std::string& text) {
    EXPECT_EQ(text.find(hg::testing::PgServer::kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(hg::testing::PgServer::kPasswordInURL), std::string::npos) << text;
  }
  std::string db_;
};

TEST_F(KvPostgres, RecoversAfterTheServerRestarts) {
  auto st = openStore();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->set("k", "v").has_value());
  auto warm = st->iterate();  // leaves pooled connections behind
  warm.reset();

  ASSERT_TRUE(pgServer().stop());
  auto down = st->get("k");
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().isNotFound());
  EXPECT_TRUE(down.error().text.starts_with("postgres: ")) << down.error().text;
  EXPECT_EQ(down.error().text.find('\n'), std::string::npos);
  expectNoPassword(down.error().text);
  EXPECT_FALSE(st->set("k2", "v2").has_value());
  auto it = st->iterate();
  it->seekToFirst();
  EXPECT_FALSE(it->valid());
  EXPECT_FALSE(it->status().has_value());

  ASSERT_TRUE(pgServer().restart());
  auto back = st->get("k");
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, "v");
  EXPECT_TRUE(st->get("k2").error().isNotFound());  // the failed set wrote nothing
  hg::kv::Batch b;
  b.insert("k3", "v3");
  EXPECT_TRUE(st->write(b).has_value());
}

TEST_F(KvPostgres, TwoHandlesShareOneTable) {
  auto a = openStore();
  auto b = openStore();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set("from-a", "1").has_value());
  EXPECT_EQ(*b->get("from-a"), "1");
  ASSERT_TRUE(b->del("from-a").has_value());
  EXPECT_TRUE(a->get("from-a").error().isNotFound());
}

TEST_F(KvPostgres, CreatesTheTableOnce) {
  db_ = pgServer().createDatabase();
  auto first = hg::kv::openPostgres(pgServer().url(db_));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->created);
  auto second = hg::kv::openPostgres(pgServer().url(db_));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
}

TEST_F(KvPostgres, OpenFailuresAreClearAndHideThePassword) {
  ASSERT_TRUE(pgServer().port() > 0);
  std::string wrongPw = "postgresql://postgres:wrong%2Fsecret@127.0.0.1:" + std::to_string(pgServer().port()) + "/postgres";
  // A port nobody listens on: this binary's own server, stopped.
  struct Case {
    std::string url;
    std::string wants;
  } cases[] = {
      {wrongPw, "password authentication failed"},
      {"postgresql://postgres:p%zzsecret@127.0.0.1:1/x", "postgres: "},
      {"postgresql://postgres:closedsecret@127.0.0.1:1/x", "refused"},
  };
  for (const Case& c : cases) {
    auto st = hg::kv::openPostgres(c.url);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_NE(st.error().text.find(c.wants), std::string::npos) << st.error().text;
    for (const char* pw : {"wrong%2Fsecret", "wrong/secret", "p%zzsecret", "closedsecret"})
      EXPECT_EQ(st.error().text.find(pw), std::string::npos) << st.error().text;
  }
}

TEST_F(KvPostgres, FullPoolWaitsThenFails) {
  auto st = openStore({.poolSize = 1, .acquireTimeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(st);
  hg::kv::Batch b;
  for (int i = 0; i < 1500; ++i) b.set(key5(i), "v");
  ASSERT_TRUE(st->write(b).has_value());
  auto it = st->iterate();
  it->seekToFirst();  // more than one page: holds the only connection
  ASSERT_TRUE(it->valid());
  auto r = st->get("k00001");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "postgres: no free connection to the database");
  it.reset();
  auto again = st->get("k00001");
  EXPECT_TRUE(again.has_value()) << again.error().text;
}

// A COMMIT whose connection breaks leaves the outcome unknown, and the
// error says so rather than pass for an ordinary failure. A deferred
// constraint trigger ends its own session at COMMIT: the statements went
// through, the connection dies while committing.
TEST_F(KvPostgres, CommitOnABrokenConnectionIsOutcomeUnknown) {
  auto st = openStore();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->set("k", "v").has_value());
  PGconn* c = PQconnectdb(pgServer().url(db_).c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  const char* sql =
      "CREATE FUNCTION die() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.k = 'dies'::bytea THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER die AFTER INSERT OR UPDATE ON harrowgap_kv DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION die()";
  PGresult* r = PQexec(c, sql);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);

  hg::kv::Batch conditional;
  conditional.replace("k", "v", "v2").insert("dies", "x");
  auto w = st->write(conditional);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().isOutcomeUnknown()) << w.error().text;
  EXPECT_EQ(*st->get("k"), "v");  // here the server did not commit; the store still serves

  // A batch without conditions is simply sent again, and again meets the
  // trigger: after its tries the outcome is just as unknown.
  hg::kv::Batch plain;
  plain.set("dies", "y");
  auto p = st->write(plain);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().isOutcomeUnknown()) << p.error().text;

  // A batch that the trigger lets be commits as ever.
  hg::kv::Batch fine;
  fine.replace("k", "v", "v3");
  EXPECT_TRUE(st->write(fine).has_value());
}

}  // namespace

// A table of its own: the default table never sees its keys, and a name
// that is not a plain identifier is refused before any SQL runs.
TEST(KvPostgresTable, OptionKeepsKeysApart) {
  std::string db = pgServer().createDatabase();
  ASSERT_FALSE(db.empty());
  auto main = hg::kv::openPostgres(pgServer().url(db), {.poolSize = 2});
  ASSERT_TRUE(main.has_value()) << main.error().text;
  auto other = hg::kv::openPostgres(pgServer().url(db), {.poolSize = 2, .table = "harrowgap_watches"});
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_TRUE(other->created);
  ASSERT_TRUE(other->store->set("w", "1").has_value());
  ASSERT_TRUE(main->store->set("u", "2").has_value());
  EXPECT_TRUE(main->store->get("w").error().isNotFound());
  EXPECT_TRUE(other->store->get("u").error().isNotFound());
  auto it = other->store->iterate();
  std::vector<std::string> keys;
  for (it->seekToFirst(); it->valid(); it->next()) keys.emplace_back(it->key());
  EXPECT_EQ(keys, std::vector<std::string>{"w"});
  for (const char* bad : {"", "Harrowgap", "1abc", "a b", "kv; DROP TABLE harrowgap_kv", "t\"x"}) {
    auto r = hg::kv::openPostgres(pgServer().url(db), {.poolSize = 1, .table = bad});
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(*main->store->get("u"), "2");
}
