#include "platform/kv/pgurl.h"

#include <gtest/gtest.h>

namespace {

TEST(StoreURL, Check) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"postgres://u:p@h:5432/db", nullptr},
      {"postgresql://h/db?sslmode=require", nullptr},
      {"PostgreSQL://h", nullptr},
      {"mysql://u:secretpw@h/db", "STORE_URL has the unknown scheme \"mysql\"; expected postgres://"},
      {"http://h/db", "STORE_URL has the unknown scheme \"http\""},
      {"just some text secretpw", "STORE_URL is not a URL; expected postgres://"},
      {"/var/lib/store", "STORE_URL is not a URL"},
      {"://h", "STORE_URL is not a URL"},
      {"1pg://h", "STORE_URL is not a URL"},
  };
  for (const Case& c : cases) {
    auto r = hg::kv::checkStoreURL(c.url);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_EQ(r.error().text.find("secretpw"), std::string::npos);
  }
}

TEST(StoreURL, RedactAndSecrets) {
  struct Case {
    const char* url;
    const char* redacted;
    std::vector<std::string> secrets;
  } cases[] = {
      {"postgres://u:s3cret@h:5432/db", "postgres://u:xxxxx@h:5432/db", {"s3cret"}},
      {"postgres://u:a%40b@h/db", "postgres://u:xxxxx@h/db", {"a%40b", "a@b"}},
      {"postgres://u@h/db", "postgres://u@h/db", {}},
      {"postgres://h/db?user=u&password=pw1&sslmode=require", "postgres://h/db?user=u&password=xxxxx&sslmode=require",
       {"pw1"}},
      {"postgres://u:one@h/db?PASSWORD=two", "postgres://u:xxxxx@h/db?PASSWORD=xxxxx", {"one", "two"}},
      {"postgres://h:5432/a@b", "postgres://h:5432/a@b", {}},  // "@" after the first "/" is no user part
      {"postgres://u:@h/db", "postgres://u:xxxxx@h/db", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hg::kv::redactURL(c.url), c.redacted) << c.url;
    EXPECT_EQ(hg::kv::urlSecrets(c.url), c.secrets) << c.url;
  }
  EXPECT_EQ(hg::kv::scrub("bad token \"a%40b\" in a@b", {"a%40b", "a@b"}), "bad token \"xxxxx\" in xxxxx");
}

}  // namespace
