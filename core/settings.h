// The settings record, read from the environment by loadSettings, and the
// fixed limits of the pay flow. The record of the running process is the
// runtime's (Runtime::s, core/runtime.h); functions that depend on a setting
// take the record.
// Thread safety: plain values; pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/log/log.h"

namespace hg {

inline constexpr const char* kDefaultTorProxyURL = "socks5://127.0.0.1:9050";

struct Settings {
  std::string Host = "0.0.0.0";
  std::string Port;
  std::string Domain;
  std::string DBDirectory;
  // The configured relays: RELAYS by the relay list rule (relayList), the
  // built-in relays when RELAYS is absent; none in a Settings{}.
  std::vector<std::string> Relays;
  bool GlobalUsers = false;
  std::string Secret;
  std::string SiteOwnerName;
  std::string SiteOwnerURL;
  std::string SiteName;
  std::string NostrPrivateKey;
  std::string ForwardMainPageUrl;
  bool Nip05 = false;
  bool GetNostrProfile = false;
  bool ForceMigrate = false;
  // Proxy for backends on onion hosts; an absent or empty TOR_PROXY_URL
  // gives kDefaultTorProxyURL.
  std::string TorProxyURL = kDefaultTorProxyURL;
  bool NotifyNostrUsers = true;
  bool AllowRegistration = true;
  bool AllowAPI = true;
  bool LNDprivateOnly = false;
  std::string LNPayBaseURL = "https://api.lnpay.co/v1/wallet/";
  // Outbound calls made for a user's record (backends, profile picture)
  // connect only to public addresses; the onion proxy is exempt.
  bool BlockPrivateAddresses = false;
  // host:port of the Prometheus metrics listener; empty: none.
  std::string MetricsAddr;
  std::string StoreURL;  // empty: RocksDB under DBDirectory; postgres://: a shared PostgreSQL store

  // Operation: the pages' scripts and font from their public CDN addresses
  // instead of this server's "/static/".
  bool AssetsFromCDN = false;
  // The log: the lowest level written (debug, info or error), the line
  // format (console or json) and whether console lines begin with the time.
  std::string LoggingLevel = "debug";
  std::string LoggingFormat = "console";
  bool LogTime = false;
  // Fair shares of one client machine: requests waiting on a backend (or
  // other outside work) in flight at once, and open connections; 0: none.
  int64_t ClientMaxRequests = 1000;
  int64_t ClientMaxConnections = 1000;
  // Comma-separated addresses or blocks of reverse proxies whose Forwarded /
  // X-Forwarded-For header names the client; empty: the socket peer only.
  std::string TrustedProxies;
  // Payment watch timing, in milliseconds (the defaults suit production;
  // tests shorten them): the period of a watch's polls and how many follow
  // the first, and on a shared store the lease of a watch, how often its
  // owner renews it and how often the others look for lapsed ones.
  int64_t WatchPollMs = 100;
  int64_t WatchPolls = 100;
  int64_t WatchLeaseMs = 3000;
  int64_t WatchRenewMs = 1000;
  int64_t WatchScanMs = 1000;
};

inline constexpr int64_t minSendable = 1000;
inline constexpr int64_t maxSendable = 1000000000;
inline constexpr int CommentAllowed = 2000;

// The logger's options from LOG_LEVEL, LOG_FORMAT and LOG_TIME (as checked
// by loadSettings).
LogOptions logOptions(const Settings& s);

// The five built-in relays used when RELAYS is absent or empty.
extern const std::vector<std::string> kDefaultRelays;

// Fills a Settings from an environment (name → value; a missing name is
// absent), DOMAIN as given. The first failure in table order is returned: "required key %s
// missing value", a parse error naming variable, field, value and type, or
// a number outside its setting's bounds; then a WATCH_RENEW_MS not below
// WATCH_LEASE_MS.
Result<Settings> loadSettings(const std::map<std::string, std::string>& env);
// The rows of the settings table in reading order, for reports: the
// variable, its default (none: absent unless set), whether it is required.
struct SettingRow {
  std::string_view var;
  std::optional<std::string_view> def;
  bool required;
};
std::vector<SettingRow> settingRows();

// The current process environment as a map.
std::map<std::string, std::string> processEnvironment();

// The relay list rule: split at commas keeping empty pieces; a single empty
// piece gives the built-in relays.
std::vector<std::string> relayList(std::string_view relays);

// TRUSTED_PROXIES as its entries: split at commas, blanks around each
// dropped, empty pieces dropped.
std::vector<std::string> proxyList(std::string_view proxies);

// Splits DOMAIN at commas and drops empty pieces; nothing else changes.
std::vector<std::string> getDomains(std::string_view domain);

// The local (RocksDB) stores under DB_DIR, a directory each: the user
// records, the unfinished payment watches, the issued invoices.
enum class LocalStore { Records, Watches, Invoices };
// That store's directory: the site name followed by "-multiple.db",
// "-watches.db" or "-invoices.db", joined to dir with "/", cleaned.
std::string storePath(std::string_view dir, std::string_view siteName, LocalStore which);

}  // namespace hg
