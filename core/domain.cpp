#include "core/domain.h"

#include "core/runtime.h"

namespace hg {

std::optional<std::string> requestDomain(const http::Request& r) {
  // The list of the DOMAIN setting, split again only when the runtime is
  // another than the one this thread split it for (tests replace it). A
  // runtime is never freed, so its address names it for good.
  thread_local const Runtime* splitFor = nullptr;
  thread_local std::vector<std::string> domains;
  const Runtime& rt = runtime();
  if (splitFor != &rt) {
    domains = getDomains(rt.s.Domain);
    splitFor = &rt;
  }
  if (domains.size() == 1) return domains[0];
  const std::string host = r.host();
  for (const auto& d : domains)
    if (host.find(d) != std::string::npos) return d;
  return std::nullopt;
}

}  // namespace hg
