/*
 * Runs settingWarnings over a table of configurations. Each row fills a fresh Runtime with a
 * secret, a Nostr key and the notification switch, and hands over two maps of variable names, one
 * for the process environment and one for .env. The whole list of warnings is then compared with
 * the expected one, so the wording is part of what is tested.
 */
#include "app/checkconfig.h"

#include <gtest/gtest.h>

#include "lnurl/lnurl.h"

namespace hg {
namespace {

// Parentheses are needed: braces would make a string of two characters. 32 bytes is the shortest
// length that draws no warning; the 31-byte row tests the other side of that limit.
const std::string kLongSecret(32, 's');
const std::string kNoKey =
    "NOTIFY_NOSTR_USERS is on but NOSTR_PRIVATE_KEY is empty: the page offers zap and comment notifications that are "
    "never sent; set NOSTR_PRIVATE_KEY or NOTIFY_NOSTR_USERS=false";

TEST(settingWarnings, Cases) {
  // 64 hex digits, the form the last row's warning asks for, so rows using it expect no key
  // warning.
  const std::string key = "0000000000000000000000000000000000000000000000000000000000000001";
  struct Case {
    const char* what;
    std::string secret, nostrKey;
    bool notify;
    std::map<std::string, std::string> env, fromFile;
    // Compared in order: names from the environment come before those from .env, and within .env
    // DBDIR comes before allow_api, as std::map sorts capitals before small letters.
    std::vector<std::string> want;
  } cases[] = {
      {"all fine, unrelated names around",
       kLongSecret,
       key,
       true,
       {{"HOME", "/root"}, {"HOSTNAME", "x"}, {"PATH", "/bin"}, {"PWD", "/"}, {"PORT", "1"}, {"TMPDIR", "/tmp"}},
       {{"SECRET", "x"}},
       {}},
      {"short secret",
       "x",
       key,
       true,
       {},
       {},
       {"SECRET is 1 bytes long: the PINs are only as hard to guess as "
        "SECRET; use at least 32 random bytes (openssl rand -hex 32)"}},
      {"31 bytes is short",
       std::string(31, 's'),
       key,
       true,
       {},
       {},
       {"SECRET is 31 bytes long: the PINs are only as hard to guess as SECRET; use at least 32 random bytes "
        "(openssl rand -hex 32)"}},
      {"misspelt in the environment and in .env",
       kLongSecret,
       key,
       true,
       {{"METRIC_ADDR", "x"}},
       {{"DBDIR", "x"}, {"allow_api", "1"}},
       {"METRIC_ADDR in the environment is not a setting and is ignored: did you mean METRICS_ADDR?",
        "DBDIR in .env is not a setting and is ignored: did you mean DB_DIR?",
        "allow_api in .env is not a setting and is ignored: did you mean ALLOW_API?"}},
      {"notifications without a key", kLongSecret, "", true, {}, {}, {kNoKey}},
      {"no notifications, no key", kLongSecret, "", false, {}, {}, {}},
      {"a key that is no key",
       kLongSecret,
       "not-a-key",
       true,
       {},
       {},
       {"NOSTR_PRIVATE_KEY is neither 64 hex digits nor an nsec key: zap receipts and messages cannot be signed"}},
  };
  for (const Case& c : cases) {
    Runtime rt;
    rt.s.Secret = c.secret;
    rt.s.NostrPrivateKey = c.nostrKey;
    rt.s.NotifyNostrUsers = c.notify;
    // Follows the settings as in settingsFromEnvironment, so the warnings see a Runtime prepared
    // as at a start.
    initNostrIdentity(rt, c.nostrKey);
    EXPECT_EQ(settingWarnings(rt, c.env, c.fromFile), c.want) << c.what;
  }
}

}  // namespace
}  // namespace hg
