/*
 * Shows how a start would see its settings, and lists those that load but are probably mistaken.
 * checkConfigCommand merges the two sources, lets the settings code judge the result, then prints
 * a line per setting, the store locations and the warnings. settingWarnings takes the two sources
 * unmerged, so that it can say where a misspelt name stands.
 */
#include "app/checkconfig.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/startup.h"
#include "core/settings.h"
#include "platform/base/format.h"
#include "platform/kv/pgurl.h"

namespace hg {

namespace {

constexpr std::size_t kMinSecretBytes = 32;

// Levenshtein distance of two names, ignoring ASCII case.
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: when step i begins, row[j] is the distance from the
  // first i - 1 characters of a to the first j of b. diag saves the old row[j - 1], which the
  // inner loop has already overwritten. HOME against HOST gives 2, for M to S and E to T.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same =
          std::toupper(static_cast<unsigned char>(a[i - 1])) == std::toupper(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The setting a name was probably meant to be: one edit away for short
// names, two for longer ones (so that HOME is not taken for HOST).
std::string_view meantSetting(std::string_view name, const std::vector<SettingRow>& rows) {
  std::string_view best;
  std::size_t bestDistance = 0;
  for (const SettingRow& row : rows) {
    // An exact match ends the search even when an earlier row was close: the name is a setting and
    // gets no hint.
    if (row.var == name) return {};
    const std::size_t allowed = row.var.size() <= 5 ? 1 : 2;
    const std::size_t d = distance(name, row.var);
    // On equal distance the earlier row stays. A distance of 0 can occur, as distance ignores case
    // and the test above does not: secret is reported as meaning SECRET.
    if (d <= allowed && (best.empty() || d < bestDistance)) {
      best = row.var;
      bestDistance = d;
    }
  }
  return best;
}

// Settings whose values are never printed.
bool isSecret(std::string_view var) {
  // Looks for the word anywhere in the name, so NOSTR_PRIVATE_KEY is covered. A new setting with a
  // confidential value needs one of these words in its name, or shownValue treats it as an
  // ordinary one.
  for (std::string_view word : {"SECRET", "PRIVATE_KEY", "PASSWORD", "TOKEN"})
    if (var.find(word) != std::string_view::npos) return true;
  return false;
}

std::string shownValue(std::string_view var, const std::string& value) {
  // The secret test comes first, so a secret that contains "://" is masked whole rather than
  // handed to redactURL.
  if (isSecret(var)) return value.empty() ? "" : Sprintf("(set, %d bytes)", value.size());
  if (value.find("://") != std::string::npos) return kv::redactURL(value);
  return value;
}

}  // namespace

std::vector<std::string> settingWarnings(const Runtime& rt, const std::map<std::string, std::string>& env,
                                         const std::map<std::string, std::string>& fromFile) {
  const Settings& s = rt.s;
  std::vector<std::string> out;
  if (s.Secret.size() < kMinSecretBytes)
    out.push_back(
        Sprintf("SECRET is %d bytes long: the PINs are only as hard to guess as SECRET; use at least %d "
                "random bytes (openssl rand -hex 32)",
                s.Secret.size(), kMinSecretBytes));
  const std::vector<SettingRow> rows = settingRows();
  auto misspelt = [&](const std::map<std::string, std::string>& names, const char* where) {
    for (const auto& [name, value] : names) {
      const std::string_view meant = meantSetting(name, rows);
      if (!meant.empty())
        out.push_back(Sprintf("%s in %s is not a setting and is ignored: did you mean %s?", name, where, meant));
    }
  };
  misspelt(env, "the environment");
  misspelt(fromFile, ".env");
  // At most one warning comes from this pair. The second case takes an empty nostrPubkey beside a
  // key that is set as the sign of an unreadable key.
  if (s.NotifyNostrUsers && s.NostrPrivateKey.empty())
    out.push_back(
        "NOTIFY_NOSTR_USERS is on but NOSTR_PRIVATE_KEY is empty: the page offers zap and comment notifications that "
        "are never sent; set NOSTR_PRIVATE_KEY or NOTIFY_NOSTR_USERS=false");
  else if (!s.NostrPrivateKey.empty() && rt.nostrPubkey.empty())
    out.push_back(
        "NOSTR_PRIVATE_KEY is neither 64 hex digits nor an nsec key: zap receipts and messages cannot be signed");
  return out;
}

int checkConfigCommand() {
  const std::map<std::string, std::string> fromFile = readDotenv();
  const std::map<std::string, std::string> processEnv = processEnvironment();
  std::map<std::string, std::string> env = processEnv;
  // The process environment wins, as emplace does not replace. processEnv stays unmerged to tell
  // later which values came from .env.
  for (const auto& [k, v] : fromFile) env.emplace(k, v);

  Result<Runtime> rt = settingsFromEnvironment(env);
  if (!rt) {
    std::fprintf(stderr, "couldn't process envconfig.: %s\n", rt.error().text.c_str());
    return 1;
  }
  if (!rt->s.StoreURL.empty()) {
    if (auto ok = kv::checkStoreURL(rt->s.StoreURL); !ok) {
      std::fprintf(stderr, "failed to open db.: %s\n", ok.error().text.c_str());
      return 1;
    }
  }

  for (const SettingRow& row : settingRows()) {
    auto it = env.find(std::string(row.var));
    std::string note;
    std::string value;
    if (it != env.end()) {
      value = it->second;
      if (!processEnv.count(it->first)) note = "  # from .env";
    } else if (row.def) {
      value = std::string(*row.def);
      note = "  # default";
    } else {
      note = "  # not set";
    }
    // A string_view promises no terminating zero, hence the explicit length.
    std::printf("%.*s=%s%s\n", static_cast<int>(row.var.size()), row.var.data(), shownValue(row.var, value).c_str(),
                note.c_str());
  }
  const Settings& s = rt->s;
  if (s.StoreURL.empty()) {
    std::printf("# store: %s (RocksDB)\n", storePath(s.DBDirectory, s.SiteName, LocalStore::Records).c_str());
    std::printf("# payment watches: %s (RocksDB)\n", storePath(s.DBDirectory, s.SiteName, LocalStore::Watches).c_str());
    std::printf("# issued invoices: %s (RocksDB)\n",
                storePath(s.DBDirectory, s.SiteName, LocalStore::Invoices).c_str());
  } else {
    std::printf("# stores: %s (PostgreSQL)\n", kv::redactURL(s.StoreURL).c_str());
  }
  const std::vector<std::string> warnings = settingWarnings(*rt, processEnv, fromFile);
  for (const std::string& w : warnings) std::printf("warning: %s\n", w.c_str());
  if (warnings.empty())
    std::printf("# settings are fine\n");
  else
    std::printf("# settings load, with %zu warning%s\n", warnings.size(), warnings.size() == 1 ? "" : "s");
  // Warnings do not change the status: settings that load give 0.
  return 0;
}

}  // namespace hg
