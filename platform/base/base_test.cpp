#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/netaddr.h"
#include "platform/base/nodestructor.h"
#include "platform/base/redact.h"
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

namespace hg {

TEST(NetAddr, ClassifiesByReach) {
  using R = netaddr::Reach;
  struct {
    const char* addr;
    R reach;
  } cases[] = {
      {"8.8.8.8", R::Public},          {"1.1.1.1", R::Public},
      {"0.0.0.0", R::Unspecified},     {"0.1.2.3", R::Unspecified},
      {"127.0.0.1", R::Loopback},      {"127.255.255.254", R::Loopback},
      {"10.0.0.1", R::Private},        {"172.16.0.1", R::Private},
      {"172.31.255.255", R::Private},  {"172.32.0.1", R::Public},
      {"172.15.255.255", R::Public},   {"192.168.1.1", R::Private},
      {"192.169.0.1", R::Public},      {"169.254.169.254", R::LinkLocal},
      {"100.64.0.1", R::Shared},       {"100.127.255.255", R::Shared},
      {"100.128.0.1", R::Public},      {"100.63.255.255", R::Public},
      {"224.0.0.1", R::Multicast},     {"239.255.255.250", R::Multicast},
      {"240.0.0.1", R::Reserved},      {"255.255.255.255", R::Reserved},
      {"::", R::Unspecified},          {"::1", R::Loopback},
      {"2001:4860:4860::8888", R::Public}, {"fe80::1", R::LinkLocal},
      {"febf::1", R::LinkLocal},       {"fec0::1", R::Private},
      {"fc00::1", R::UniqueLocal},     {"fd12:3456::1", R::UniqueLocal},
      {"fe00::1", R::Public},          {"ff02::1", R::Multicast},
      {"::ffff:127.0.0.1", R::Loopback}, {"::ffff:10.1.2.3", R::Private},
      {"::ffff:8.8.8.8", R::Public},   {"::ffff:0:0", R::Unspecified},
      {"::127.0.0.1", R::Loopback},    {"::169.254.1.1", R::LinkLocal},
      {"64:ff9b::192.168.0.1", R::Private}, {"64:ff9b::8.8.8.8", R::Public},
  };
  for (const auto& c : cases) EXPECT_EQ(netaddr::classify(c.addr), c.reach) << c.addr;
  for (const char* notAddr : {"", "localhost", "127.1", "1.2.3.4.5", "::ffff:1.2.3"})
    EXPECT_FALSE(netaddr::classify(notAddr).has_value()) << notAddr;
}

TEST(NetAddr, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(netaddr::isPublic(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  inet_pton(AF_INET, "93.184.216.34", &v4.sin_addr);
  EXPECT_TRUE(netaddr::isPublic(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  EXPECT_FALSE(netaddr::isPublic(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1));  // too short
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.168.0.10", &v6.sin6_addr);
  EXPECT_EQ(netaddr::classify(reinterpret_cast<sockaddr*>(&v6), sizeof v6), netaddr::Reach::Private);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(netaddr::classify(reinterpret_cast<sockaddr*>(&un), sizeof un).has_value());
  EXPECT_FALSE(netaddr::isPublic(reinterpret_cast<sockaddr*>(&un), sizeof un));
}

TEST(Redact, PasswordsAndSecretsMasked) {
  struct {
    std::string text, want;
  } cases[] = {
      {R"(unable to dial socket http://user:s3cret@127.0.0.1:9/rpc:Post "http://user:xxxxx@127.0.0.1:9/rpc": refused)",
       R"(unable to dial socket http://user:xxxxx@127.0.0.1:9/rpc:Post "http://user:xxxxx@127.0.0.1:9/rpc": refused)"},
      {"see https://a:b@h and http://c:d@e/x?y=z#f", "see https://a:xxxxx@h and http://c:xxxxx@e/x?y=z#f"},
      {"http://user@h/path:with:colons@x", "http://user@h/path:with:colons@x"},  // no password, '@' past the path
      {"http://h:8080/x", "http://h:8080/x"},
      {"http://u:p:q@h", "http://u:xxxxx@h"},
      {"call to admin:hunter22@node:8080 errored", "call to admin:xxxxx@node:8080 errored"},  // by the secret
      {"macaroon 0201abcdef0201abcdef rejected", "macaroon xxxxx rejected"},
      {"key abc stays", "key abc stays"},  // too short to be searched for
      {"no urls here", "no urls here"},
      {"trailing ://", "trailing ://"},
  };
  const std::vector<std::string> secrets = {"hunter22", "0201abcdef0201abcdef", "abc", ""};
  for (const auto& c : cases) EXPECT_EQ(redactCredentials(c.text, secrets), c.want) << c.text;

  struct {
    std::string in, want;
  } pw[] = {
      {"http://user:pw@h:1/x", "pw"}, {"user:pw@h:1", "pw"}, {"http://h:1", ""}, {"user@h:1", ""},
      {"http://u:a@b@h", "a@b"},     {"h:1/x:y@z", ""},
  };
  for (const auto& c : pw) EXPECT_EQ(userinfoPassword(c.in), c.want) << c.in;
}

namespace {

std::atomic<int> probesMade{0};
std::atomic<int> probesDestroyed{0};

// Holds nothing on the heap: a Probe never destroyed leaks nothing.
struct Probe {
  Probe(int a, int b) : value(a * b) { ++probesMade; }
  ~Probe() { ++probesDestroyed; }
  int value;
};

// The one Probe of the process, made on first use.
Probe& sharedProbe() {
  static NoDestructor<Probe> p(6, 7);
  return *p;
}

struct AbortsWhenDestroyed {
  ~AbortsWhenDestroyed() { std::abort(); }
};

}  // namespace

// No destructor is registered to run at exit.
static_assert(std::is_trivially_destructible_v<NoDestructor<Probe>>);

TEST(NoDestructor, ConstructsInPlaceAndNeverDestroys) {
  const int made = probesMade, destroyed = probesDestroyed;
  {
    NoDestructor<Probe> p(3, 5);
    EXPECT_EQ(p->value, 15);
    p->value = 4;
    EXPECT_EQ((*p).value, 4);
    EXPECT_EQ(probesMade, made + 1);
  }
  EXPECT_EQ(probesDestroyed, destroyed);
  // A static one is not destroyed when the process exits either.
  EXPECT_EXIT(
      {
        static NoDestructor<AbortsWhenDestroyed> held;
        (void)held.get();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(NoDestructor, ConstructedOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 16;
  const int made = probesMade;
  std::latch start(kThreads);
  std::vector<Probe*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &sharedProbe();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(probesMade, made + 1);
  for (Probe* p : seen) EXPECT_EQ(p, &sharedProbe());
  EXPECT_EQ(sharedProbe().value, 42);
}

}  // namespace hg
