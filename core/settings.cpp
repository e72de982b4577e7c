/*
 * Turns environment variables into a Settings record by walking one table, whose rows name a
 * variable, its type, its default and the setter for its field. For each row loadSettings picks
 * the given value or the default, parses it by type, stores it and then applies the word and
 * bounds checks; the first failure ends the walk and the partly filled record is dropped. The
 * remaining functions split comma-separated lists, build store paths, map the log words to logger
 * options and copy the process environment. Apart from tables that are built once and then only
 * read, no state is kept between calls.
 */
#include "core/settings.h"

#include <cstdlib>
#include <functional>

#include "platform/base/format.h"
#include "platform/base/text.h"

// POSIX defines this array but leaves it to the program to declare it.
extern char** environ;

namespace hg {

// A const at namespace scope is normally private to its file; the extern declaration in
// settings.h, included above, is what lets other files link to it.
const std::vector<std::string> kDefaultRelays = {
    "wss://relay.damus.io", "wss://nos.lol", "wss://relay.nostr.band", "wss://relay.snort.social",
    "wss://nostr.wine",
};

namespace {

// Selects the parser in loadSettings. Bool and Int values are validated before the row's setter
// runs; Text goes to it as it is.
enum class Type { Text, Bool, Int };

// One setting. var is the name looked up in the environment, while field serves only to name the
// member in error messages and must be kept in step with the setter by hand.
struct Row {
  const char* var;
  const char* field;
  Type type;
  // An empty default is not the same as nullptr: it goes through set like a given value. RELAYS
  // depends on this, since its setter turns "" into the built-in relays; with nullptr the setter
  // would be skipped and the list would stay empty.
  const char* def;  // nullptr: no default
  // Looked at only when the variable is absent and def is nullptr, so it has no effect on a row
  // with a default.
  bool required;
  // Receives the text and, for Bool rows, the parsed value; for the other types the last argument
  // is false and ignored.
  std::function<void(Settings&, const std::string&, bool)> set;
};

#define TEXT(F) [](Settings& st, const std::string& v, bool) { st.F = v; }
#define BOOL(F) [](Settings& st, const std::string&, bool b) { st.F = b; }
// Parses again and dereferences without a test, so it may run only after loadSettings has found
// the same text to be a number.
#define INT(F) [](Settings& st, const std::string& v, bool) { st.F = *text::parseInt64(v); }

// The settings in the order they are read; the first failure stops reading.
const std::vector<Row>& table() {
  // Built on the first call and shared afterwards. A default given here overwrites the member's
  // initial value in Settings, so a new default belongs in both places if Settings{} is to agree
  // with an empty environment. A new Int row that needs limits beyond "not negative" also needs an
  // entry in checkBounds.
  static const std::vector<Row> rows = {
      {"HOST", "Host", Type::Text, "0.0.0.0", false, TEXT(Host)},
      {"PORT", "Port", Type::Text, nullptr, true, TEXT(Port)},
      {"DOMAIN", "Domain", Type::Text, nullptr, true, TEXT(Domain)},
      {"DB_DIR", "DBDirectory", Type::Text, nullptr, false, TEXT(DBDirectory)},
      {"RELAYS", "Relays", Type::Text, "", false,
       [](Settings& st, const std::string& v, bool) { st.Relays = relayList(v); }},
      {"GLOBAL_USERS", "GlobalUsers", Type::Bool, "false", false, BOOL(GlobalUsers)},
      {"SECRET", "Secret", Type::Text, nullptr, true, TEXT(Secret)},
      {"SITE_OWNER_NAME", "SiteOwnerName", Type::Text, nullptr, true, TEXT(SiteOwnerName)},
      {"SITE_OWNER_URL", "SiteOwnerURL", Type::Text, nullptr, true, TEXT(SiteOwnerURL)},
      {"SITE_NAME", "SiteName", Type::Text, nullptr, true, TEXT(SiteName)},
      {"NOSTR_PRIVATE_KEY", "NostrPrivateKey", Type::Text, nullptr, false, TEXT(NostrPrivateKey)},
      {"FORWARD_URL", "ForwardMainPageUrl", Type::Text, nullptr, false, TEXT(ForwardMainPageUrl)},
      {"NIP05", "Nip05", Type::Bool, "false", false, BOOL(Nip05)},
      {"GET_NOSTR_PROFILE", "GetNostrProfile", Type::Bool, "false", false, BOOL(GetNostrProfile)},
      {"FORCE_MIGRATE", "ForceMigrate", Type::Bool, "false", false, BOOL(ForceMigrate)},
      {"TOR_PROXY_URL", "TorProxyURL", Type::Text, kDefaultTorProxyURL, false,
       [](Settings& st, const std::string& v, bool) { st.TorProxyURL = v.empty() ? kDefaultTorProxyURL : v; }},
      {"NOTIFY_NOSTR_USERS", "NotifyNostrUsers", Type::Bool, "true", false, BOOL(NotifyNostrUsers)},
      {"ALLOW_REGISTRATION", "AllowRegistration", Type::Bool, "true", false, BOOL(AllowRegistration)},
      {"ALLOW_API", "AllowAPI", Type::Bool, "true", false, BOOL(AllowAPI)},
      {"LND_PRIVATE_ONLY", "LNDprivateOnly", Type::Bool, "false", false, BOOL(LNDprivateOnly)},
      {"LNPAY_API_URL", "LNPayBaseURL", Type::Text, "https://api.lnpay.co/v1/wallet/", false, TEXT(LNPayBaseURL)},
      {"BLOCK_PRIVATE_ADDRESSES", "BlockPrivateAddresses", Type::Bool, "false", false, BOOL(BlockPrivateAddresses)},
      {"METRICS_ADDR", "MetricsAddr", Type::Text, nullptr, false, TEXT(MetricsAddr)},
      {"STORE_URL", "StoreURL", Type::Text, nullptr, false, TEXT(StoreURL)},
      // Operation.
      {"ASSETS_FROM_CDN", "AssetsFromCDN", Type::Bool, "false", false, BOOL(AssetsFromCDN)},
      {"LOG_LEVEL", "LoggingLevel", Type::Text, "debug", false, TEXT(LoggingLevel)},
      {"LOG_FORMAT", "LoggingFormat", Type::Text, "console", false, TEXT(LoggingFormat)},
      {"LOG_TIME", "LogTime", Type::Bool, "false", false, BOOL(LogTime)},
      {"CLIENT_MAX_REQUESTS", "ClientMaxRequests", Type::Int, "1000", false, INT(ClientMaxRequests)},
      {"CLIENT_MAX_CONNECTIONS", "ClientMaxConnections", Type::Int, "1000", false, INT(ClientMaxConnections)},
      {"TRUSTED_PROXIES", "TrustedProxies", Type::Text, "", false, TEXT(TrustedProxies)},
      {"WATCH_POLL_MS", "WatchPollMs", Type::Int, "100", false, INT(WatchPollMs)},
      {"WATCH_POLLS", "WatchPolls", Type::Int, "100", false, INT(WatchPolls)},
      {"WATCH_LEASE_MS", "WatchLeaseMs", Type::Int, "3000", false, INT(WatchLeaseMs)},
      {"WATCH_RENEW_MS", "WatchRenewMs", Type::Int, "1000", false, INT(WatchRenewMs)},
      {"WATCH_SCAN_MS", "WatchScanMs", Type::Int, "1000", false, INT(WatchScanMs)},
  };
  return rows;
}

#undef TEXT
#undef BOOL
#undef INT

// Accepts exactly these twelve spellings, so "yes", "tRUE", " true" and the empty string are
// refused. The empty result lets the caller report a bad word instead of taking it for false.
std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Settings that take one of a few words.
Result<void> checkWord(const Row& row, const std::string& value) {
  // A variable without an entry here passes unchecked. The comparison is exact, so "JSON" is
  // refused although "json" is accepted.
  static const std::map<std::string_view, std::vector<std::string_view>> words = {
      {"LOG_LEVEL", {"debug", "info", "error"}},
      {"LOG_FORMAT", {"console", "json"}},
  };
  auto it = words.find(row.var);
  if (it == words.end()) return {};
  for (std::string_view w : it->second)
    if (value == w) return {};
  // Joins the allowed words for the message, with a separator before all but the first: "debug,
  // info, error".
  std::string list;
  for (std::string_view w : it->second) list += (list.empty() ? "" : ", ") + std::string(w);
  return fail(Sprintf("envconfig.Process: assigning %s to %s: '%s' is not one of %s", row.var, row.field, value, list));
}

// Numbers with bounds of their own (a watch neither polls a backend in a
// tight loop nor runs for days; a lease outlives a stalled store call).
Result<void> checkBounds(const Row& row, const std::string& value) {
  struct Bounds {
    int64_t min, max;
  };
  // Both ends are included: WATCH_POLL_MS accepts 10 and refuses 9. The CLIENT_MAX_ variables have
  // no entry, so 0 stays valid for them.
  static const std::map<std::string_view, Bounds> bounds = {
      {"WATCH_POLL_MS", {10, 10000}},   {"WATCH_POLLS", {1, 10000}},     {"WATCH_LEASE_MS", {100, 600000}},
      {"WATCH_RENEW_MS", {10, 300000}}, {"WATCH_SCAN_MS", {10, 600000}},
  };
  auto it = bounds.find(row.var);
  if (it == bounds.end()) return {};
  // The dereference relies on the caller having parsed the value already; loadSettings calls this
  // for Int rows only.
  const int64_t n = *text::parseInt64(value);
  if (n >= it->second.min && n <= it->second.max) return {};
  return fail(Sprintf("envconfig.Process: assigning %s to %s: %d is not within %d and %d", row.var, row.field, n,
                      it->second.min, it->second.max));
}

}  // namespace

Result<Settings> loadSettings(const std::map<std::string, std::string>& env) {
  Settings out;
  for (const Row& row : table()) {
    auto it = env.find(row.var);
    // Presence decides, not content: HOST set to "" yields an empty Host rather than the default,
    // and an empty PORT satisfies the required check.
    bool present = it != env.end();
    std::string value;
    if (present) {
      value = it->second;
    } else if (row.def) {
      value = row.def;
    } else {
      if (row.required) return fail(Sprintf("required key %s missing value", row.var));
      // An optional variable without a default keeps the initial value of its member.
      continue;
    }
    if (row.type == Type::Bool) {
      auto b = parseBool(value);
      if (!b) {
        return fail(Sprintf("envconfig.Process: assigning %s to %s: converting '%s' to type bool. details: "
                            "strconv.ParseBool: parsing \"%s\": invalid syntax",
                            row.var, row.field, value, value));
      }
      row.set(out, value, *b);
    } else if (row.type == Type::Int) {
      auto n = text::parseInt64(value);
      // A negative number gets the same message as text that is no number, so "-1" is reported as
      // invalid syntax.
      if (!n || *n < 0) {
        return fail(
            Sprintf("envconfig.Process: assigning %s to %s: converting '%s' to type int. details: "
                    "strconv.ParseInt: parsing \"%s\": invalid syntax",
                    row.var, row.field, value, value));
      }
      row.set(out, value, false);
    } else {
      row.set(out, value, false);
    }
    // Runs after the value was stored, which does no harm because out is returned only when every
    // check has passed.
    if (auto ok = checkWord(row, value); !ok) return std::unexpected(ok.error());
    if (row.type == Type::Int)
      if (auto ok = checkBounds(row, value); !ok) return std::unexpected(ok.error());
  }
  // A lease renewed no sooner than it runs out lapses between renewals.
  if (out.WatchRenewMs >= out.WatchLeaseMs)
    return fail(
        Sprintf("WATCH_RENEW_MS (%d) must be shorter than WATCH_LEASE_MS (%d)", out.WatchRenewMs, out.WatchLeaseMs));
  return out;
}

// The views point at string literals, so the rows stay valid after the returned vector is gone.
std::vector<SettingRow> settingRows() {
  std::vector<SettingRow> out;
  for (const Row& row : table())
    out.push_back({row.var, row.def ? std::optional<std::string_view>(row.def) : std::nullopt, row.required});
  return out;
}

LogOptions logOptions(const Settings& s) {
  LogOptions o;
  // A word other than "error" or "info" ends up as Debug, and below one other than "json" as
  // Console. loadSettings refuses such words, so this matters only for a Settings filled in
  // another way.
  o.level = s.LoggingLevel == "error" ? LogLevel::Error : s.LoggingLevel == "info" ? LogLevel::Info : LogLevel::Debug;
  o.format = s.LoggingFormat == "json" ? LogFormat::Json : LogFormat::Console;
  o.time = s.LogTime;
  return o;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  // The array ends with a null pointer, and the pointer to it may itself be null when the
  // environment has been cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the entry already there, so the first of two equal names wins.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::vector<std::string> relayList(std::string_view relays) {
  std::vector<std::string> list = text::split(relays, ',');
  // Splitting "" gives one empty piece, which selects the built-in relays. "," gives two empty
  // pieces and is returned as such, and blanks around a name are kept.
  if (list.size() == 1 && list[0].empty()) return kDefaultRelays;
  return list;
}

std::vector<std::string> proxyList(std::string_view proxies) {
  std::vector<std::string> out;
  for (auto& piece : text::split(proxies, ',')) {
    std::size_t b = piece.find_first_not_of(" \t"), e = piece.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
  }
  return out;
}

std::vector<std::string> getDomains(std::string_view domain) {
  std::vector<std::string> out;
  // Blanks are not trimmed: "a.com, B.org" yields "a.com" and " B.org".
  for (auto& piece : text::split(domain, ','))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string storePath(std::string_view dir, std::string_view siteName, LocalStore which) {
  // Records takes the last branch, which would also catch a new enumerator that is given no suffix
  // of its own.
  const char* suffix = which == LocalStore::Watches    ? "watches"
                       : which == LocalStore::Invoices ? "invoices"
                                                       : "multiple";
  std::string name = Sprintf("%v-%v.db", siteName, suffix);
  // Without this case an empty dir would put "/" in front of the name and move the store to the
  // root directory.
  if (dir.empty()) return text::cleanPath(name, false);
  return text::cleanPath(std::string(dir) + "/" + name, false);
}

}  // namespace hg
