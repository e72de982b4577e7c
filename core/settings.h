// Settings and the process-wide values that start-up prepares. Everything
// here is written once during start-up, on one thread, and only read
// afterwards, so readers need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg {

struct Settings {
  std::string Host = "0.0.0.0";
  std::string Port;
  std::string Domain;
  std::string DBDirectory;
  std::string Relays;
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
  std::string TorProxyURL;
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
};

extern Settings s;

// Configured relays (from RELAYS, or the built-in list).
extern std::vector<std::string> Relays;
// Proxy for backends on onion hosts.
extern std::string TorProxyURL;

inline constexpr int64_t minSendable = 1000;
inline constexpr int64_t maxSendable = 1000000000;
inline constexpr int CommentAllowed = 2000;

// The five built-in relays used when RELAYS is absent or empty.
extern const std::vector<std::string> kDefaultRelays;

// Fills a Settings from an environment (name → value; a missing name is
// absent). The first failure in table order is returned: "required key %s
// missing value", or a parse error naming variable, field, value and type.
Result<Settings> loadSettings(const std::map<std::string, std::string>& env);
// The current process environment as a map.
std::map<std::string, std::string> processEnvironment();

// The relay list rule: split at commas keeping empty pieces; a single empty
// piece gives the built-in relays.
std::vector<std::string> relayList(std::string_view relays);

// Splits DOMAIN at commas and drops empty pieces; nothing else changes.
std::vector<std::string> getDomains(std::string_view domain);

// "%v-multiple.db" of the site name joined to dir with "/", cleaned.
std::string storePath(std::string_view dir, std::string_view siteName);
// The store of unfinished payment watches beside it: dir joined with
// siteName followed by "-watches.db".
std::string watchStorePath(std::string_view dir, std::string_view siteName);

}  // namespace hg
