#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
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
      {"valid UTF-8 stays as it is", [] { log.debug().str("name", "caf\xc3\xa9\xf0\x9f\x98\x80").msg("x"); },
       "DBG x name=caf\xc3\xa9\xf0\x9f\x98\x80\n"},
      {"bytes that are not UTF-8 are escaped",
       [] { log.debug().str("name", "a\xff\xc3(\xed\xa0\x80\xc0\xaf\xe2\x82").err("e\x80").msg("x"); },
       "DBG x error=\"e\\x80\" name=\"a\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf\\xe2\\x82\"\n"},
      {"bytes that are not UTF-8 in a message", [] { log.debugf("got %s", "a\xfe"); }, "DBG got a\\xfe\n"},
      {"fields of one name keep their order", [] { log.debug().str("b", "1").str("a", "2").str("b", "3").msg("x"); },
       "DBG x a=2 b=1 b=3\n"},
      {"more fields than fit inline keep name order", [] {
         auto ev = log.debug();
         for (char c : std::string("kjihgfedcba")) ev.num(std::string(1, c), c - 'a');
         ev.str("a", "again").msg("x");
       },
       "DBG x a=0 a=again b=1 c=2 d=3 e=4 f=5 g=6 h=7 i=8 j=9 k=10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    c.emit();
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], c.want);
  }
}

// An event begun while another is being built (a field's value computed by
// code that logs): both lines come out whole, the inner one first, and the
// next event of the thread starts clean.
TEST(Log, AnEventBegunInsideAnotherKeepsBothWhole) {
  Capture cap;
  auto inner = [] {
    log.debug().str("inner", "i").msg("first");
    return std::string("v");
  };
  log.debug().str("outer", "o").str("computed", inner()).msg("second");
  log.debug().str("next", "n").msg("third");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0], "DBG first inner=i\n");
  EXPECT_EQ(cap.lines[1], "DBG second computed=v outer=o\n");
  EXPECT_EQ(cap.lines[2], "DBG third next=n\n");
}

// Lines of many threads written to a pipe at once, short ones and ones
// longer than the pipe's atomic size: each arrives whole, none lost. The
// buffer is made larger than all the lines together, so that none is
// dropped however slowly the reader runs (dropping is tested below).
TEST(Log, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  constexpr int kThreads = 8, kLines = 300;
  log.setBufferLimit(64u << 20);
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) collected.append(buf, std::size_t(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::size_t len = (i % 3 == 0) ? 9000 : 40;
        log.debug().num("t", t).num("i", i).str("v", std::string(len, char('a' + t))).msg("line");
      }
    });
  for (auto& w : writers) w.join();
  log.flush();
  log.setBufferLimit(0);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<int> seen(kThreads * kLines, 0);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < collected.size();) {
    std::size_t end = collected.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string l = collected.substr(at, end - at);
    at = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "DBG line i=%d t=%d v=", &i, &t), 2) << l.substr(0, 80);
    std::size_t len = (i % 3 == 0) ? 9000 : 40;
    ASSERT_EQ(l, Sprintf("DBG line i=%d t=%d v=", i, t) + std::string(len, char('a' + t)));
    ++seen[t * kLines + i];
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t(kThreads * kLines));
  for (int n : seen) EXPECT_EQ(n, 1);
}

// Nobody reads the pipe: logging still returns at once, from any number of
// lines; what does not fit the buffer is dropped whole and counted, and once
// the reader is back, the lines kept arrive whole and in order, followed by
// one line saying how many were dropped.
TEST(Log, AStalledReaderNeverBlocksLogging) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  log.setBufferLimit(16 << 10);
  const std::uint64_t droppedBefore = droppedLogLines();
  constexpr int kLines = 3000;  // about ten times what the pipe and the buffer hold
  const std::string pad(200, 'x');
  // Were a logging thread to wait for the pipe, this join would never return.
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i) {
      if (i % 2)
        log.error().num("i", i).str("v", pad).msg("line");
      else
        log.debug().num("i", i).str("v", pad).msg("line");
    }
  });
  logger.join();
  const std::uint64_t dropped = droppedLogLines() - droppedBefore;
  EXPECT_GT(dropped, 0u);

  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) collected.append(buf, std::size_t(n));
  });
  log.flush();  // the lines kept, and the line saying how many were not
  log.flush();
  log.setBufferLimit(0);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < collected.size();) {
    std::size_t end = collected.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(collected.substr(at, end - at));
    at = end + 1;
  }
  // Each report tells the lines dropped since the one before: while the pipe
  // still took lines there may be several.
  std::uint64_t reported = 0;
  std::size_t kept = 0;
  int last = -1;
  for (const auto& l : lines) {
    unsigned long long n = 0;
    if (std::sscanf(l.c_str(), "ERR log lines dropped: the log's reader fell behind lines=%llu", &n) == 1) {
      ASSERT_EQ(l, Sprintf("ERR log lines dropped: the log's reader fell behind lines=%d", n));
      reported += n;
      continue;
    }
    int i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 4, "line i=%d", &i), 1) << l.substr(0, 80);
    ASSERT_EQ(l, Sprintf("%s line i=%d v=", i % 2 ? "ERR" : "DBG", i) + pad);
    ASSERT_GT(i, last);
    last = i;
    ++kept;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept + dropped, std::size_t(kLines));
}

// The settings of the log: levels left out, the time on console lines, and
// one JSON object per event.
TEST(Log, LevelsTimeAndJson) {
  struct Case {
    std::string name;
    LogOptions options;
    std::function<void()> emit;
    std::vector<std::string> want;  // "T" stands for the time
  };
  const auto all = [] {
    log.debug().msg("d");
    log.info().str("db", "x").msg("i");
    log.error().err("e").num("n", 7).msg("bad");
  };
  const std::vector<Case> cases = {
      {"info and up", {LogLevel::Info}, all, {"INF i db=x\n", "ERR bad error=e n=7\n"}},
      {"error only", {LogLevel::Error}, all, {"ERR bad error=e n=7\n"}},
      {"time on console lines",
       {LogLevel::Debug, LogFormat::Console, true},
       [] { log.info().str("a", "b").msg("i"); },
       {"T INF i a=b\n"}},
      {"json",
       {LogLevel::Debug, LogFormat::Json},
       [] {
         log.error().str("Comment received", "say \"hi\"\n").num("n", -3).boolean("ok", true).err("e\x80").msg("m\x01");
       },
       {"{\"time\":\"T\",\"level\":\"error\",\"message\":\"m\\u0001\",\"error\":\"e\\\\x80\","
        "\"Comment received\":\"say \\\"hi\\\"\\n\",\"n\":-3,\"ok\":true}\n"}},
      {"json, debug",
       {LogLevel::Debug, LogFormat::Json},
       [] { log.debugf("Zap relays: %v\n", "a"); },
       {"{\"time\":\"T\",\"level\":\"debug\",\"message\":\"Zap relays: a\"}\n"}},
  };
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.configure(c.options);
    std::vector<std::string> got;
    {
      Capture cap;
      c.emit();
      got = cap.lines;
    }
    log.configure({});
    for (auto& l : got) l = std::regex_replace(l, time, "T");
    EXPECT_EQ(got, c.want);
  }
}

// Held lines reach the descriptor only when released (all in one write),
// when an error line comes (after the held ones, in order), or when the
// holder ends; onHold runs once per batch.
TEST(Log, HeldLinesAreWrittenTogetherOnRelease) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  auto queued = [&] {
    int n = -1;
    EXPECT_EQ(ioctl(fds[0], FIONREAD, &n), 0);
    return n;
  };
  auto take = [&] {
    std::string out(static_cast<std::size_t>(queued()), '\0');
    if (!out.empty()) {
      EXPECT_EQ(read(fds[0], out.data(), out.size()), ssize_t(out.size()));
    }
    return out;
  };
  int holds = 0;
  std::string first, second, third, last;
  int afterTwo = -1;
  std::thread t([&] {
    HeldLines h([&] { ++holds; });
    log.debug().msg("one");
    log.info().msg("two");
    afterTwo = queued();
    HeldLines::release();
    log.flush();
    first = take();
    log.debug().msg("three");
    log.error().msg("bad");
    log.flush();
    second = take();
    log.debug().msg("four");
    log.flush();
    third = take();
    log.debug().msg("five");
  });
  t.join();
  log.flush();
  last = take();
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  close(fds[0]);
  EXPECT_EQ(afterTwo, 0);
  EXPECT_EQ(first, "DBG one\nINF two\n");
  EXPECT_EQ(second, "DBG three\nERR bad\n");
  EXPECT_EQ(third, "DBG four\n");
  EXPECT_EQ(last, "DBG five\n");
  EXPECT_EQ(holds, 4);
}

TEST(LogDeathTest, FatalWritesItsLineAndExitsWithStatus1) {
  EXPECT_EXIT(log.fatal().err("required key PORT missing value").msg("couldn't process envconfig."),
              ::testing::ExitedWithCode(1),
              "FTL couldn't process envconfig\\. error=\"required key PORT missing value\"");
}

}  // namespace
}  // namespace hg
