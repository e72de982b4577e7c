/*
 * Chooses a request's domain by substring search in list order, so an earlier shorter name hides a
 * longer one.
 */
#include "core/domain.h"

namespace hg {

std::optional<std::string> requestDomain(const http::Request& r, const Runtime& rt) {
  const std::vector<std::string>& domains = rt.domains;
  if (domains.size() == 1) return domains[0];
  const std::string host = r.host();
  for (const auto& d : domains)
    if (host.find(d) != std::string::npos) return d;
  return std::nullopt;
}

}  // namespace hg
