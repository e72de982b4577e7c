#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hg {
namespace {

struct Capture {
  std::vector<std::string> lines;
  Capture() {
    log.setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() { log.setSink(nullptr); }
};

TEST(Log, OneLinePerEventLevelMessageErrorThenFields) {
  struct Case {
    std::string name;
    std::function<void()> emit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fields after error, by name", [] { log.error().str("name", "bob").err("not found").str("domain", "d").msg("failed to get name"); },
       "ERR failed to get name error=\"not found\" domain=d name=bob\n"},
      {"levels", [] { log.info().str("db", "x").msg("Migrating db"); }, "INF Migrating db db=x\n"},
      {"debug, no fields", [] { log.debug().msg("listening"); }, "DBG listening\n"},
      {"printf line ending in a line feed", [] { log.debugf("Zap relays: %v\n", "a b"); },
       "DBG Zap relays: a b\n"},
      {"phrase as field name", [] { log.debug().str("Comment received", "hi").msg("x"); },
       "DBG x \"Comment received\"=hi\n"},
      {"line breaks and quotes in a value", [] { log.debug().str("v", "a\r\nb\"c\\").msg("x"); },
       "DBG x v=\"a\\r\\nb\\\"c\\\\\"\n"},
      {"control bytes in a value are escaped", [] { log.debug().str("name", std::string("a\0b\x1b[2Jc\x7f", 9)).msg("x"); },
       "DBG x name=\"a\\x00b\\x1b[2Jc\\x7f\"\n"},
      {"control bytes in a message become blanks", [] { log.debugf("got %s", std::string("a\rb\x1b" "c\nd")); },
       "DBG got a b c d\n"},
      {"empty value", [] { log.debug().str("name", "").msg("x"); }, "DBG x name=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    c.emit();
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], c.want);
  }
}

TEST(LogDeathTest, FatalWritesItsLineAndExitsWithStatus1) {
  EXPECT_EXIT(log.fatal().err("required key PORT missing value").msg("couldn't process envconfig."),
              ::testing::ExitedWithCode(1),
              "FTL couldn't process envconfig\\. error=\"required key PORT missing value\"");
}

}  // namespace
}  // namespace hg
