#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/startup.h"

namespace hg {
namespace {

// A scope installs a changed copy and, when it ends, exactly the runtime it
// replaced; scopes nest, and edits within one are undone with it.
TEST(ScopedRuntime, RestoresExactlyWhatItReplaced) {
  const Runtime* before = &runtime();
  {
    ScopedRuntime outer([](Runtime& rt) { rt.s.Domain = "outer.example"; });
    const Runtime* outerRt = &runtime();
    EXPECT_NE(outerRt, before);
    EXPECT_EQ(runtime().s.Domain, "outer.example");
    EXPECT_EQ(runtime().s.Secret, before->s.Secret);  // the rest is copied
    {
      ScopedRuntime inner([](Runtime& rt) { rt.s.GlobalUsers = true; });
      inner.editSettings([](Settings& s) { s.Domain = "inner.example"; });
      EXPECT_EQ(runtime().s.Domain, "inner.example");
      EXPECT_TRUE(runtime().s.GlobalUsers);
    }
    EXPECT_EQ(&runtime(), outerRt);
    EXPECT_FALSE(runtime().s.GlobalUsers);
    outer.edit([](Runtime& rt) { rt.profileIndexRelay = "ws://127.0.0.1:1"; });
    EXPECT_EQ(runtime().s.Domain, "outer.example");
    EXPECT_EQ(runtime().profileIndexRelay, "ws://127.0.0.1:1");
  }
  EXPECT_EQ(&runtime(), before);
}

// A reference read before an override keeps its values after the override
// ended: runtimes are never changed or freed.
TEST(ScopedRuntime, EarlierReadersKeepTheirValues) {
  const Runtime* held = nullptr;
  {
    ScopedRuntime scope([](Runtime& rt) { rt.s.Domain = "held.example"; });
    held = &runtime();
    scope.editSettings([](Settings& s) { s.Domain = "later.example"; });
  }
  EXPECT_EQ(held->s.Domain, "held.example");
}

// Threads read the runtime while the test thread installs and restores
// overrides: every read sees one whole installed runtime (under TSan: no
// race between them).
TEST(ScopedRuntime, ReadersOnOtherThreadsSeeWholeRuntimes) {
  ScopedRuntime base([](Runtime& rt) {
    rt.s.Domain = "base.example";
    rt.s.Secret = "base";
  });
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Runtime& rt = runtime();
        const bool whole = (rt.s.Domain == "base.example" && rt.s.Secret == "base") ||
                           (rt.s.Domain == "next.example" && rt.s.Secret == "next");
        if (!whole) ++torn;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 2000 || reads.load() < 1000; ++i) {
    ScopedRuntime next([](Runtime& rt) {
      rt.s.Domain = "next.example";
      rt.s.Secret = "next";
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// What start-up derives from the environment before any store is opened.
TEST(runtimeFromEnvironment, LowerCasedDomainAndServerIdentity) {
  const std::map<std::string, std::string> env = {
      {"PORT", "8080"},
      {"DOMAIN", "Example.COM,Other.org"},
      {"SECRET", "x"},
      {"SITE_OWNER_NAME", "o"},
      {"SITE_OWNER_URL", "https://o"},
      {"SITE_NAME", "site"},
      {"NOSTR_PRIVATE_KEY", "0000000000000000000000000000000000000000000000000000000000000003"},
  };
  Runtime rt = runtimeFromEnvironment(env);
  EXPECT_EQ(rt.s.Domain, "example.com,other.org");
  EXPECT_TRUE(rt.allowNostr);
  EXPECT_EQ(rt.nostrPubkey, "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  EXPECT_EQ(rt.db, nullptr);
  EXPECT_EQ(rt.watchDb, nullptr);
  EXPECT_EQ(rt.watchTiming.period, std::chrono::milliseconds(100));
  EXPECT_EQ(rt.watchTiming.countdown, 100);

  std::map<std::string, std::string> quick = env;
  quick["WATCH_POLL_MS"] = "20";
  quick["WATCH_POLLS"] = "7";
  rt = runtimeFromEnvironment(quick);
  EXPECT_EQ(rt.watchTiming.period, std::chrono::milliseconds(20));
  EXPECT_EQ(rt.watchTiming.countdown, 7);
}

}  // namespace
}  // namespace hg
