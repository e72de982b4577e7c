#include "app/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace hg {
namespace {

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
