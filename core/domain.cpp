#include "core/domain.h"

#include "core/settings.h"

namespace hg {

std::optional<std::string> requestDomain(const http::Request& r) {
  // The list of the DOMAIN setting, split again only when the setting
  // differs from the last one this thread split (tests change it).
  thread_local std::string setting;
  thread_local std::vector<std::string> domains;
  if (setting != s.Domain) {
    setting = s.Domain;
    domains = getDomains(setting);
  }
  if (domains.size() == 1) return domains[0];
  const std::string host = r.host();
  for (const auto& d : domains)
    if (host.find(d) != std::string::npos) return d;
  return std::nullopt;
}

}  // namespace hg
