#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "platform/base/text.h"

namespace hg {

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("failed to get name %s@%s", "bob", "example.com"), "failed to get name bob@example.com");
  EXPECT_EQ(Sprintf("call to lnd failed (%d): %s", 500, "x"), "call to lnd failed (500): x");
  EXPECT_EQ(Sprintf("%x/%v/%v", 255, true, Error{Error::Kind::Other, "boom"}), "ff/true/boom");
  EXPECT_EQ(Sprintf("100%% %s"), "100% %!s(MISSING)");
}

TEST(Text, LowerCasesPerCodePoint) {
  EXPECT_EQ(text::toLower("ÀLICE"), text::toLower("àlice"));
  EXPECT_EQ(text::toLower("ÀLICE@Example.COM"), "àlice@example.com");
  EXPECT_EQ(text::toLower("ΣΑΣ"), "σασ");  // simple mapping: no final-sigma rule
  EXPECT_EQ(text::toLower("a\xff"), "a\xEF\xBF\xBD");
}

TEST(Text, ParseInt64) {
  struct Case { const char* in; std::optional<int64_t> want; } cases[] = {
      {"2000", 2000}, {"+2000", 2000}, {"-5", -5}, {"", std::nullopt}, {"1.5", std::nullopt},
      {" 1", std::nullopt}, {"abc", std::nullopt}, {"+", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parseInt64(c.in), c.want) << c.in;
}

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ(text::split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(text::split(",", ','), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(text::split("a, b", ','), (std::vector<std::string>{"a", " b"}));
}

TEST(Text, CleanPath) {
  EXPECT_EQ(text::cleanPath("", false), ".");
  EXPECT_EQ(text::cleanPath("./data//x/./s.db", false), "data/x/s.db");
  EXPECT_EQ(text::cleanPath("../a/../../b", false), "../../b");
  EXPECT_EQ(text::cleanPath("/../a/./b/..", false), "/a");
  EXPECT_EQ(text::cleanPath("/a/b/../", false), "/a");
  EXPECT_EQ(text::cleanPath("/a/b/../", true), "/a/");
  EXPECT_EQ(text::cleanPath("/../", true), "/");
  EXPECT_EQ(text::cleanPath("a/..//", true), ".");
}

TEST(Text, PercentEscapeTakesWhatToEscape) {
  auto nonAscii = [](unsigned char c) { return c >= 0x80; };
  EXPECT_EQ(text::percentEscape("", nonAscii), "");
  EXPECT_EQ(text::percentEscape("/a b/\xC3\xBC\xFF", nonAscii), "/a b/%C3%BC%FF");
  EXPECT_EQ(text::percentEscape(std::string_view("a\0b", 3), [](unsigned char c) { return c < 0x20; }), "a%00b");
}

}  // namespace hg
