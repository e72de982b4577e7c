/*
 * Runs the domain choice over a table of settings and hosts, installing each row's domain list in
 * a scoped runtime before the lookup.
 */
#include <gtest/gtest.h>

#include "core/domain.h"
#include "core/runtime.h"

namespace hg {
namespace {

TEST(requestDomain, SubstringOfHostInSettingOrder) {
  struct Case {
    const char* domains;
    const char* hostHeader;
    const char* urlHost;
    std::optional<std::string> want;
  } cases[] = {
      {"example.com", "example.net", "", "example.com"},  // one domain: the host plays no part
      {"example.com,example.org", "pay.example.org", "", "example.org"},
      {"example.com,example.org", "example.com:8080", "", "example.com"},
      {"example.com,example.org", "example.net", "", std::nullopt},
      {"example.org,example.com", "example.com.example.org", "", "example.org"},  // first listed wins
      {"example.com,example.org", "example.net", "example.org", "example.org"},  // URL host before Host
      {"ample.com,example.com", "example.com", "", "ample.com"},
  };
  ScopedRuntime scope;
  for (const auto& c : cases) {
    // The lookup reads the split list in the runtime, not this text, so the edit has to take
    // effect before runtime() is called below.
    scope.editSettings([&](Settings& s) { s.Domain = c.domains; });
    http::Request r;
    r.headers.push_back({"Host", c.hostHeader});
    // Left empty, this lets the Host header decide.
    r.urlHost = c.urlHost;
    EXPECT_EQ(requestDomain(r, runtime()), c.want) << c.domains << " / " << c.hostHeader;
  }
}

}  // namespace
}  // namespace hg
