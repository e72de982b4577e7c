/*
 * Checks how the environment and a .env file become settings, and the small rules for lists and
 * paths beside that. Most loadSettings tests start from base(), the smallest environment that
 * loads, and change only the variables under test, so a failure points at those. Error cases
 * compare the whole message, which makes its wording and the order of the checks part of what is
 * fixed here. Only the loadDotenv test touches the disk; the others work on maps and strings, and
 * none reads the real environment.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/dotenv.h"
#include "core/settings.h"

namespace hg {
namespace {

// Exactly the six required variables and nothing else, so each other setting shows its default. A
// new required row in the settings table must be added here too, or most of the tests below fail.
// It returns a new map each time, so one test's changes don't reach another.
std::map<std::string, std::string> base() {
  return {{"PORT", "8080"},        {"DOMAIN", "Example.com"},     {"SECRET", "x"},
          {"SITE_OWNER_NAME", "o"}, {"SITE_OWNER_URL", "https://o"}, {"SITE_NAME", "site"}};
}

TEST(loadSettings, DefaultsApplyOnlyWhenAbsent) {
  auto got = loadSettings(base());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "0.0.0.0");
  EXPECT_TRUE(got->NotifyNostrUsers);
  EXPECT_TRUE(got->AllowRegistration);
  EXPECT_TRUE(got->AllowAPI);
  EXPECT_FALSE(got->GlobalUsers);
  EXPECT_EQ(got->LNPayBaseURL, "https://api.lnpay.co/v1/wallet/");
  EXPECT_FALSE(got->BlockPrivateAddresses);

  auto block = base();
  block["BLOCK_PRIVATE_ADDRESSES"] = "true";
  got = loadSettings(block);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->BlockPrivateAddresses);
  EXPECT_EQ(got->StoreURL, "");  // RocksDB under DB_DIR

  // STORE_URL is a plain text row: loading neither parses nor checks the address.
  auto env = base();
  env["STORE_URL"] = "postgresql://u:p@h/db?sslmode=require";
  EXPECT_EQ(loadSettings(env)->StoreURL, "postgresql://u:p@h/db?sslmode=require");  // taken unchanged
  env = base();
  // HOST has a default and PORT is required, so the pair covers both ways an absent variable is
  // treated, and shows that neither applies to an empty one.
  env["HOST"] = "";
  env["PORT"] = "";
  got = loadSettings(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "");  // present but empty counts as supplied
  EXPECT_EQ(got->Port, "");
}

TEST(loadSettings, FailuresInTableOrder) {
  // drop lists the variables to remove from base() and set those to add or replace. The case that
  // drops three shows the order: DOMAIN is read before SECRET and SITE_NAME, so it alone is
  // reported, whatever the order in drop. In the last two cases each number is within its own
  // bounds, so only the final comparison can refuse it: 3000 equals the default lease, and 500
  // exceeds a lease of 200.
  struct Case {
    std::vector<std::string> drop;
    std::map<std::string, std::string> set;
    std::string want;
  } cases[] = {
      {{"PORT"}, {}, "required key PORT missing value"},
      {{"SECRET", "DOMAIN", "SITE_NAME"}, {}, "required key DOMAIN missing value"},
      {{"SITE_NAME"}, {}, "required key SITE_NAME missing value"},
      {{},
       {{"GLOBAL_USERS", "yes"}},
       "envconfig.Process: assigning GLOBAL_USERS to GlobalUsers: converting 'yes' to type bool. details: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{},
       {{"NIP05", ""}},
       "envconfig.Process: assigning NIP05 to Nip05: converting '' to type bool. details: "
       "strconv.ParseBool: parsing \"\": invalid syntax"},
      {{},
       {{"LOG_LEVEL", "warn"}},
       "envconfig.Process: assigning LOG_LEVEL to LoggingLevel: 'warn' is not one of debug, info, error"},
      {{},
       {{"LOG_FORMAT", "JSON"}},
       "envconfig.Process: assigning LOG_FORMAT to LoggingFormat: 'JSON' is not one of console, json"},
      {{},
       {{"CLIENT_MAX_REQUESTS", "many"}},
       "envconfig.Process: assigning CLIENT_MAX_REQUESTS to ClientMaxRequests: converting 'many' to type int. "
       "details: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {{},
       {{"CLIENT_MAX_CONNECTIONS", "-1"}},
       "envconfig.Process: assigning CLIENT_MAX_CONNECTIONS to ClientMaxConnections: converting '-1' to type int. "
       "details: strconv.ParseInt: parsing \"-1\": invalid syntax"},
      {{},
       {{"WATCH_POLL_MS", "9"}},
       "envconfig.Process: assigning WATCH_POLL_MS to WatchPollMs: 9 is not within 10 and 10000"},
      {{},
       {{"WATCH_POLLS", "0"}},
       "envconfig.Process: assigning WATCH_POLLS to WatchPolls: 0 is not within 1 and 10000"},
      {{},
       {{"WATCH_LEASE_MS", "600001"}},
       "envconfig.Process: assigning WATCH_LEASE_MS to WatchLeaseMs: 600001 is not within 100 and 600000"},
      {{},
       {{"WATCH_SCAN_MS", "x"}},
       "envconfig.Process: assigning WATCH_SCAN_MS to WatchScanMs: converting 'x' to type int. details: "
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{}, {{"WATCH_RENEW_MS", "3000"}}, "WATCH_RENEW_MS (3000) must be shorter than WATCH_LEASE_MS (3000)"},
      {{},
       {{"WATCH_LEASE_MS", "200"}, {"WATCH_RENEW_MS", "500"}},
       "WATCH_RENEW_MS (500) must be shorter than WATCH_LEASE_MS (200)"},
  };
  for (const auto& c : cases) {
    auto env = base();
    for (const auto& d : c.drop) env.erase(d);
    for (const auto& [k, v] : c.set) env[k] = v;
    auto got = loadSettings(env);
    // Stops here when loading succeeds, since error() may be read only from a failed result.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text, c.want);
  }
}

// The log settings: defaults as today's log (every level, console lines,
// no time), and each word as the logger's option.
TEST(loadSettings, LogSettings) {
  auto got = loadSettings(base());
  ASSERT_TRUE(got);
  // The options are derived from a loaded record, so this covers the table's defaults and their
  // mapping together.
  LogOptions d = logOptions(*got);
  EXPECT_EQ(d.level, LogLevel::Debug);
  EXPECT_EQ(d.format, LogFormat::Console);
  EXPECT_FALSE(d.time);
  // Between them the cases use each level and each format, and the time column mixes "true", "0"
  // and "1" to go through the boolean parser as well.
  struct Case {
    std::string level, format, time;
    LogLevel wantLevel;
    LogFormat wantFormat;
    bool wantTime;
  } cases[] = {
      {"info", "json", "true", LogLevel::Info, LogFormat::Json, true},
      {"error", "console", "0", LogLevel::Error, LogFormat::Console, false},
      {"debug", "console", "1", LogLevel::Debug, LogFormat::Console, true},
  };
  for (const auto& c : cases) {
    auto env = base();
    env["LOG_LEVEL"] = c.level;
    env["LOG_FORMAT"] = c.format;
    env["LOG_TIME"] = c.time;
    auto s = loadSettings(env);
    ASSERT_TRUE(s) << s.error().text;
    LogOptions o = logOptions(*s);
    EXPECT_EQ(o.level, c.wantLevel) << c.level;
    EXPECT_EQ(o.format, c.wantFormat) << c.format;
    EXPECT_EQ(o.time, c.wantTime) << c.time;
  }
}

// The fair-share settings: defaults, a value given, and the proxy list's
// pieces trimmed with empty ones dropped.
TEST(loadSettings, ClientSharesAndTrustedProxies) {
  auto got = loadSettings(base());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ClientMaxRequests, 1000);
  EXPECT_EQ(got->ClientMaxConnections, 1000);
  EXPECT_EQ(got->TrustedProxies, "");
  EXPECT_TRUE(proxyList(got->TrustedProxies).empty());
  auto env = base();
  // 0 turns the limit off, so it has to load; only negative numbers are refused for this setting.
  env["CLIENT_MAX_REQUESTS"] = "0";
  env["TRUSTED_PROXIES"] = " 127.0.0.1, ,10.0.0.0/8 ";
  got = loadSettings(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ClientMaxRequests, 0);
  EXPECT_EQ(proxyList(got->TrustedProxies), (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
}

// The watch timing: the defaults, and values at their bounds taken as given.
TEST(loadSettings, WatchTiming) {
  auto got = loadSettings(base());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->WatchPollMs, 100);
  EXPECT_EQ(got->WatchPolls, 100);
  EXPECT_EQ(got->WatchLeaseMs, 3000);
  EXPECT_EQ(got->WatchRenewMs, 1000);
  EXPECT_EQ(got->WatchScanMs, 1000);
  // Values at the edge of their ranges: 10 is the shortest poll period, 10000 the most polls, 100
  // the shortest lease and 600000 the longest scan period.
  auto env = base();
  env["WATCH_POLL_MS"] = "10";
  env["WATCH_POLLS"] = "10000";
  env["WATCH_LEASE_MS"] = "100";
  // Not an edge of its own range, which is 10 to 300000, but the largest value still below the
  // lease of 100; 100 itself would be refused.
  env["WATCH_RENEW_MS"] = "99";
  env["WATCH_SCAN_MS"] = "600000";
  got = loadSettings(env);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->WatchPollMs, 10);
  EXPECT_EQ(got->WatchPolls, 10000);
  EXPECT_EQ(got->WatchLeaseMs, 100);
  EXPECT_EQ(got->WatchRenewMs, 99);
  EXPECT_EQ(got->WatchScanMs, 600000);
}

TEST(loadSettings, BooleanGrammar) {
  // GLOBAL_USERS is false by default, so a true result can only come from the word given.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto env = base();
    env["GLOBAL_USERS"] = t;
    auto got = loadSettings(env);
    ASSERT_TRUE(got) << t;
    EXPECT_TRUE(got->GlobalUsers) << t;
  }
  // The reverse choice: ALLOW_API is true by default, so false proves that the word was read.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto env = base();
    env["ALLOW_API"] = f;
    auto got = loadSettings(env);
    ASSERT_TRUE(got) << f;
    EXPECT_FALSE(got->AllowAPI) << f;
  }
  // Near misses: other words, mixed case and a leading blank. They must fail loading rather than
  // count as false.
  for (const char* bad : {"yes", "on", "tRUE", " true"}) {
    auto env = base();
    env["FORCE_MIGRATE"] = bad;
    EXPECT_FALSE(loadSettings(env)) << bad;
  }
}

// The relay list and the onion proxy are read once, into the values the
// rest of the server uses: absent and empty fall back to the built-ins.
TEST(loadSettings, RelaysAndOnionProxyInEffect) {
  // An empty optional leaves the variable out, while "" sets it to nothing; both must give the
  // built-in values. The "," case shows that the fallback needs a list with nothing in it at all:
  // two empty pieces are kept as two relays.
  struct Case {
    std::optional<std::string> relays, proxy;
    std::vector<std::string> wantRelays;
    std::string wantProxy;
  } cases[] = {
      {std::nullopt, std::nullopt, kDefaultRelays, "socks5://127.0.0.1:9050"},
      {"", "", kDefaultRelays, "socks5://127.0.0.1:9050"},
      {"wss://a,wss://b/", "socks5://10.0.0.1:9150", {"wss://a", "wss://b/"}, "socks5://10.0.0.1:9150"},
      {",", "not a url", {"", ""}, "not a url"},  // checked where it is used
  };
  for (const auto& c : cases) {
    auto env = base();
    if (c.relays) env["RELAYS"] = *c.relays;
    if (c.proxy) env["TOR_PROXY_URL"] = *c.proxy;
    auto got = loadSettings(env);
    ASSERT_TRUE(got);
    // value_or gives the failure message something to print when the variable was left out.
    EXPECT_EQ(got->Relays, c.wantRelays) << c.relays.value_or("(absent)");
    EXPECT_EQ(got->TorProxyURL, c.wantProxy) << c.proxy.value_or("(absent)");
  }
  // A Settings that was never loaded has no relays (nothing is published).
  EXPECT_TRUE(Settings{}.Relays.empty());
  EXPECT_EQ(Settings{}.TorProxyURL, "socks5://127.0.0.1:9050");
}

TEST(relayList, BuiltInsAndEmptyPieces) {
  EXPECT_EQ(relayList(""), kDefaultRelays);
  EXPECT_EQ(kDefaultRelays.size(), 5u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  for (const auto& r : kDefaultRelays) EXPECT_EQ(r.rfind("wss://", 0), 0u);
  EXPECT_EQ(relayList(","), (std::vector<std::string>{"", ""}));
  // The blank after the comma stays in the second entry, unlike in proxyList, which trims.
  EXPECT_EQ(relayList("wss://a, wss://b"), (std::vector<std::string>{"wss://a", " wss://b"}));
}

TEST(getDomains, DropsEmptyPiecesOnly) {
  EXPECT_TRUE(getDomains("").empty());
  // Empty pieces at the start, in the middle and at the end are all dropped.
  EXPECT_EQ(getDomains(",a.com,,b.org,"), (std::vector<std::string>{"a.com", "b.org"}));
  EXPECT_EQ(getDomains("a.com, B.org"), (std::vector<std::string>{"a.com", " B.org"}));
}

TEST(storePath, JoinsAndCleans) {
  // The cases pair each kind of store with differing forms of dir: an empty one leaves a relative
  // name, a trailing slash doesn't double, and "./data//x/." shrinks to "data/x". The site name
  // "100%" shows that it is inserted as text and not read as a format.
  struct Case {
    const char* dir;
    const char* site;
    LocalStore which;
    const char* want;
  } cases[] = {
      {"", "my site", LocalStore::Records, "my site-multiple.db"},
      {"/var/lib/hg/", "s", LocalStore::Records, "/var/lib/hg/s-multiple.db"},
      {"/var/lib/hg", "s", LocalStore::Records, "/var/lib/hg/s-multiple.db"},
      {"./data//x/.", "s", LocalStore::Records, "data/x/s-multiple.db"},
      {"", "my site", LocalStore::Watches, "my site-watches.db"},
      {"/var/lib/hg/", "s", LocalStore::Watches, "/var/lib/hg/s-watches.db"},
      {"./data//x/.", "s", LocalStore::Invoices, "data/x/s-invoices.db"},
      {"/var/lib/hg", "100%", LocalStore::Invoices, "/var/lib/hg/100%-invoices.db"},
  };
  // The enumerator is printed as an int because a scoped enum has no stream output of its own.
  for (const Case& c : cases)
    EXPECT_EQ(storePath(c.dir, c.site, c.which), c.want) << c.dir << " " << c.site << " " << int(c.which);
}

TEST(parseDotenv, Grammar) {
  // One line for each form the parser accepts. In the SECRET line the C++ literal puts a backslash
  // and an n into the file text, and the parser turns them into a line break because the value is
  // in double quotes. A '#' is kept inside single quotes but starts a comment after a plain value,
  // and the blank before it goes too.
  auto got = parseDotenv(
      "# comment\n"
      "PORT=9000\n"
      "export DOMAIN=example.com\n"
      "SECRET=\"a b\\nc\"\n"
      "SITE_NAME='single # kept'\n"
      "SITE_OWNER_NAME=plain value # trailing comment\n"
      "EMPTY=\n"
      "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["PORT"], "9000");
  EXPECT_EQ((*got)["DOMAIN"], "example.com");
  EXPECT_EQ((*got)["SECRET"], "a b\nc");
  EXPECT_EQ((*got)["SITE_NAME"], "single # kept");
  EXPECT_EQ((*got)["SITE_OWNER_NAME"], "plain value");
  EXPECT_EQ((*got)["EMPTY"], "");
  // A broken file sets nothing at all.
  EXPECT_FALSE(parseDotenv("PORT=1\nthis line is broken\n"));
  // A quote that is still open at the end of the text is an error, not a value running to the end.
  EXPECT_FALSE(parseDotenv("A=\"unterminated\n"));
}

TEST(loadDotenv, EnvironmentWins) {
  // The process id keeps test runs going on at the same time from sharing one file.
  std::string path = ::testing::TempDir() + "/hg-dotenv-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("PORT=1111\nDOMAIN=file.example\n", f);
    std::fclose(f);
  }
  // PORT is in both the map and the file, DOMAIN only in the file: the first must keep its value
  // and the second must be filled in.
  std::map<std::string, std::string> env{{"PORT", "2222"}};
  loadDotenv(path, env);
  EXPECT_EQ(env["PORT"], "2222");
  EXPECT_EQ(env["DOMAIN"], "file.example");
  std::remove(path.c_str());
  std::map<std::string, std::string> none;
  // A missing file leaves the map as it was, so a .env file is optional.
  loadDotenv(path + ".missing", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace hg
