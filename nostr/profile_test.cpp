#include "nostr/profile.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "platform/codec/codec.h"
#include "tests/support/node_peer.h"
#include "platform/exec/cancel.h"
#include "platform/image/testing_pictures.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace hg {
namespace {

namespace fs = std::filesystem;
using hg::testing::NodePeer;

const std::string kNodeDir = (fs::path(__FILE__).parent_path().parent_path() / "tests" / "node").string();
constexpr const char* kSecret = "5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a";

// Runs the nostr-tools helper on a JSON array of commands; its results.
json::Value nostrTool(const json::Value& commands, const std::string& dir) {
  const std::string in = dir + "/tool-in.json";
  FILE* f = std::fopen(in.c_str(), "w");
  std::string text = json::encode(commands, false);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::string cmd = "node '" + kNodeDir + "/nostr-tool.mjs' < '" + in + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  auto v = json::parse(out);
  EXPECT_TRUE(v) << out;
  return v ? *v : json::Value::array();
}

// A loopback port with nothing listening on it.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Collects the log lines of one test.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log.setSink([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { log.setSink(nullptr); }
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard g(mu);
    std::vector<std::string> r;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) r.push_back(l);
    return r;
  }
};

// The picture server with a few pictures, shared by the whole suite.
class PictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(hg::testing::tempDir());
    using hg::testing::makePicture;
    ASSERT_TRUE(hg::testing::writePicture(*dir_ + "/wide.png", makePicture("png", 1000, 500)));
    ASSERT_TRUE(hg::testing::writePicture(*dir_ + "/square.gif", makePicture("gif", 100, 100)));
    ASSERT_TRUE(hg::testing::writePicture(*dir_ + "/tall.jpg", makePicture("jpeg", 333, 1000)));
    server_ = new NodePeer();
    ASSERT_TRUE(server_->start(kNodeDir + "/picture-server.mjs", {*dir_}));
    base_ = new std::string("http://127.0.0.1:" + server_->line());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete base_;
  }
  static std::string url(const std::string& path) { return *base_ + path; }

  static std::string* dir_;
  static std::string* base_;
  static NodePeer* server_;
};
std::string* PictureTest::dir_ = nullptr;
std::string* PictureTest::base_ = nullptr;
NodePeer* PictureTest::server_ = nullptr;

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST_F(PictureTest, Download) {
  struct Case {
    std::string path;
    std::string wantError;  // "" for success; a prefix otherwise
    int w = 0, h = 0;
  } cases[] = {
      {"/pic/wide.png?type=image/png", "", 160, 80},
      {"/pic/square.gif?type=image/gif", "", 100, 100},
      {"/pic/tall.jpg?type=image/jpeg", "", 53, 160},
      // The status is not looked at.
      {"/status/404/pic/wide.png?type=image/png", "", 160, 80},
      // Redirects are followed, twice here.
      {"/redirect?to=%2Fredirect%3Fto%3D%252Fpic%252Fsquare.gif%253Ftype%253Dimage%252Fgif", "", 100, 100},
      {"/pic/wide.png?type=image/png%3B%20charset%3Dx", "unsupported image format"},
      {"/pic/wide.png?type=IMAGE/PNG", "unsupported image format"},
      {"/pic/wide.png?type=image/webp", "unsupported image format"},
      {"/pic/wide.png?type=image/jpg", "unsupported image format"},
      {"/pic/wide.png", "unsupported image format"},  // no Content-Type
      {"/nothing", "unsupported image format"},       // text/plain 404
      {"/pic/wide.png?type=image/jpeg", "failed to decode image: "},
      {"/big?type=image/png&bytes=" + std::to_string(kMaxPictureBytes + 1), "failed to download image: "},
      {"/big?type=image/png&bytes=" + std::to_string(kMaxPictureBytes), "failed to decode image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pic = DownloadProfilePicture(url(c.path), runtime().s);
    if (c.wantError.empty()) {
      ASSERT_TRUE(pic) << pic.error().text;
      EXPECT_EQ(pic->contentType, "image/jpeg");
      auto d = hg::testing::djpeg(pic->bytes);
      EXPECT_EQ(d.width, c.w);
      EXPECT_EQ(d.height, c.h);
    } else {
      ASSERT_FALSE(pic);
      EXPECT_TRUE(startsWith(pic.error().text, c.wantError)) << pic.error().text;
    }
  }
}

TEST_F(PictureTest, UnreachableOrNotHttp) {
  for (const std::string& u : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(closedPort()) + "/x.png", std::string(""),
                              std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x.png")}) {
    auto pic = DownloadProfilePicture(u, runtime().s);
    ASSERT_FALSE(pic) << u;
    EXPECT_TRUE(startsWith(pic.error().text, "failed to download image: ")) << pic.error().text;
  }
}

// With BLOCK_PRIVATE_ADDRESSES on, a picture on a loopback server is never
// fetched; off, the same URL is.
TEST_F(PictureTest, BlockPrivateAddressesRefusesLoopbackPicture) {
  const std::string u = url("/pic/wide.png?type=image/png");
  Result<Picture> blocked = fail("not fetched");
  {
    ScopedRuntime blocking([](Runtime& rt) { rt.s.BlockPrivateAddresses = true; });
    blocked = DownloadProfilePicture(u, runtime().s);
  }
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "failed to download image: Get \"" + u + "\": destination address not allowed");
  EXPECT_TRUE(DownloadProfilePicture(u, runtime().s).has_value());
}

TEST_F(PictureTest, AddImageToProfile) {
  LogCapture logs;
  Params p;
  ASSERT_TRUE(addImageToProfile(p, url("/pic/wide.png?type=image/png"), runtime().s));
  EXPECT_EQ(p.Image.Ext, "jpeg");
  EXPECT_EQ(p.Image.DataURI, "data:image/jpeg;base64," + codec::base64Encode(p.Image.Bytes));
  auto d = hg::testing::djpeg(p.Image.Bytes);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 80);

  // Failures leave the image as it was and are logged.
  const ImageRecord before = p.Image;
  auto r = addImageToProfile(p, url("/pic/wide.png?type=image/webp"), runtime().s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unsupported image format");
  auto empty = addImageToProfile(p, "", runtime().s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(p.Image.DataURI, before.DataURI);
  EXPECT_EQ(p.Image.Bytes, before.Bytes);
  EXPECT_EQ(p.Image.Ext, before.Ext);
  auto lines = logs.matching("Downloading profile picture");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Error"), std::string::npos);
  EXPECT_NE(lines[0].find("unsupported image format"), std::string::npos);
}

TEST(ParseMetadata, Cases) {
  const std::string longBad = "x" + std::string(149, 'y');
  const std::string hundred = "z" + std::string(99, 'q');
  struct Case {
    int kind;
    std::string content;
    std::string wantError;  // "" for success; else a prefix
    std::string picture, name;
  } cases[] = {
      {0, R"({"name":"al","picture":"http://p/x.png","extra":[1,2]})", "", "http://p/x.png", "al"},
      {0, R"({"PICTURE":"http://p/y.png","Name":"AL"})", "", "http://p/y.png", "AL"},
      {0, "null", "", "", ""},
      {0, "{}", "", "", ""},
      {1, "{}", "event id1 is kind 1, not 0", "", ""},
      {3, "{}", "event id1 is kind 3, not 0", "", ""},
      {0, "nope", "failed to parse metadata (nope) from event id1: ", "", ""},
      {0, "[]", "failed to parse metadata ([]) from event id1: ", "", ""},
      {0, R"({"name":5})", "failed to parse metadata ({\"name\":5}) from event id1: ", "", ""},
      {0, longBad, "failed to parse metadata (" + longBad.substr(0, 99) + ") from event id1: ", "", ""},
      {0, hundred, "failed to parse metadata (" + hundred + ") from event id1: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    nostr::Event e;
    e.id = "id1";
    e.kind = c.kind;
    e.content = c.content;
    auto p = ParseMetadata(e);
    if (c.wantError.empty()) {
      ASSERT_TRUE(p) << p.error().text;
      EXPECT_EQ(p->Picture, c.picture);
      EXPECT_EQ(p->Name, c.name);
    } else {
      ASSERT_FALSE(p);
      EXPECT_TRUE(startsWith(p.error().text, c.wantError)) << p.error().text;
      // The decoder's own text follows the colon.
      if (c.kind == 0) {
        EXPECT_GT(p.error().text.size(), c.wantError.size());
      }
    }
  }
}

// A relay that holds the profile is asked until its deadline passes: tests
// that reach one use this deadline, ample for loopback, instead of the
// production one.
constexpr std::chrono::milliseconds kShortRelayDeadline{300};

// Relays from npm holding kind-0 events signed with nostr-tools, and the
// picture server; the relay list is pointed at them.
class ProfileFetchTest : public PictureTest {
 protected:
  void SetUp() override {
    dir = hg::testing::tempDir();
    auto r = nostrTool(json::Value::array({json::Value::array({"pubkey", kSecret})}), dir);
    pubHex = r[0].get<std::string>();
    auto n = nostrTool(json::Value::array({json::Value::array({"nip19-encode", "npub", pubHex})}), dir);
    npub = n[0].get<std::string>();
  }
  void TearDown() override {
    relays_.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A relay holding a kind-0 event of the test key with this content (none
  // when content is empty). Returns its ws:// URL.
  std::string relayWith(const std::string& content) {
    std::string seed = dir + "/seed" + std::to_string(relays_.size()) + ".json";
    json::Value events = json::Value::array();
    if (!content.empty()) {
      json::Value tmpl = {{"kind", 0}, {"created_at", 1700000000}, {"tags", json::Value::array()}, {"content", content}};
      auto signedEvents = nostrTool(json::Value::array({json::Value::array({"sign", kSecret, tmpl})}), dir);
      events.push_back(signedEvents[0]);
    }
    FILE* f = std::fopen(seed.c_str(), "w");
    std::string text = json::encode(events, false);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    relays_.push_back(std::make_unique<NodePeer>());
    EXPECT_TRUE(relays_.back()->start(kNodeDir + "/relay.mjs", {"--seed-file=" + seed}));
    return "ws://127.0.0.1:" + relays_.back()->line();
  }

  std::string profileWithPicture(const std::string& path) {
    return json::encode(json::Value{{"name", "alice"}, {"picture", url(path)}}, false);
  }

  std::string dir, pubHex, npub;
  ScopedRuntime scope_;

 private:
  std::vector<std::unique_ptr<NodePeer>> relays_;
};

TEST_F(ProfileFetchTest, SkipsUnreachableAndEmptyRelaysThenStoresThumbnail) {
  const std::string dead = "ws://127.0.0.1:" + std::to_string(closedPort());
  const std::string empty = relayWith("");
  const std::string good = relayWith(profileWithPicture("/pic/wide.png?type=image/png"));
  const std::string after = relayWith(profileWithPicture("/pic/square.gif?type=image/gif"));
  scope_.edit([&](Runtime& rt) {
    rt.profileIndexRelay = dead;
    rt.s.Relays = {empty, good, after};
    rt.profileRelayDeadline = kShortRelayDeadline;
  });
  LogCapture logs;
  auto profile = GetNostrProfileMetaData(runtime(), npub, 0);
  ASSERT_TRUE(profile) << profile.error().text;
  EXPECT_EQ(profile->Name, "alice");
  EXPECT_EQ(profile->Picture, url("/pic/wide.png?type=image/png"));

  EXPECT_EQ(logs.matching("Get Image from: ").size(), 3u);  // the relay after the good one is not asked
  EXPECT_EQ(logs.matching("Get Image from: " + after).size(), 0u);
  EXPECT_EQ(logs.matching("Could not connect to [" + dead + "], trying next relay").size(), 1u);
  EXPECT_EQ(logs.matching("Could not find Profile, trying next relay").size(), 1u);
  EXPECT_EQ(logs.matching("Success getting Nostr Profile").size(), 1u);

  // What SaveName then does with it: a 1000 x 500 PNG becomes a 160 x 80 JPEG.
  Params p;
  ASSERT_TRUE(addImageToProfile(p, profile->Picture, runtime().s));
  EXPECT_EQ(p.Image.Ext, "jpeg");
  EXPECT_TRUE(startsWith(p.Image.DataURI, "data:image/jpeg;base64,"));
  auto d = hg::testing::djpeg(p.Image.Bytes);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 80);
}

TEST_F(ProfileFetchTest, ContentNotJsonStopsTheFetch) {
  const std::string bad = relayWith("this is not json");
  const std::string good = relayWith(profileWithPicture("/pic/wide.png?type=image/png"));
  scope_.edit([&](Runtime& rt) {
    rt.profileIndexRelay = bad;
    rt.s.Relays = {good};
    rt.profileRelayDeadline = kShortRelayDeadline;
  });
  LogCapture logs;
  auto profile = GetNostrProfileMetaData(runtime(), npub, 0);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().text, "Couldn't download Profile for given relays");
  EXPECT_EQ(logs.matching("Success getting Nostr Profile").size(), 1u);
  EXPECT_EQ(logs.matching("Get Image from: " + good).size(), 0u);
}

TEST_F(ProfileFetchTest, KeysThatDoNotDecode) {
  const std::string good = relayWith(profileWithPicture("/pic/wide.png?type=image/png"));
  scope_.edit([&](Runtime& rt) {
    rt.profileIndexRelay = good;
    rt.s.Relays = {good};
  });
  auto nsec = nostrTool(json::Value::array({json::Value::array({"nip19-encode", "nsec", kSecret})}), dir);
  for (const std::string& key : std::vector<std::string>{pubHex, std::string(""), nsec[0].get<std::string>()}) {
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto profile = GetNostrProfileMetaData(runtime(), key, 0);
    ASSERT_FALSE(profile) << key;
    EXPECT_EQ(profile.error().text, "Couldn't download Profile for given relays");
    // Every relay is still connected to in turn, and none is asked.
    EXPECT_EQ(logs.matching("Get Image from: ").size(), 2u);
    EXPECT_TRUE(logs.matching("Could not connect").empty());
    EXPECT_EQ(logs.matching("Could not find Profile, trying next relay").size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kProfileRelayDeadline);
  }
}

TEST_F(ProfileFetchTest, StartPosition) {
  const std::string dead = "ws://127.0.0.1:" + std::to_string(closedPort());
  scope_.edit([&](Runtime& rt) {
    rt.profileIndexRelay = "ws://127.0.0.1:1";
    rt.s.Relays = {dead};
  });
  ASSERT_EQ(profileRelays(runtime()), (std::vector<std::string>{"ws://127.0.0.1:1", dead}));
  for (std::size_t index : {std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    LogCapture logs;
    auto profile = GetNostrProfileMetaData(runtime(), npub, index);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().text, "Couldn't download Profile for given relays");
    EXPECT_TRUE(logs.matching("").empty());  // no relay asked
  }
  // Position 1 skips the index relay.
  LogCapture logs;
  auto profile = GetNostrProfileMetaData(runtime(), npub, 1);
  ASSERT_FALSE(profile);
  auto asked = logs.matching("Get Image from: ");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(dead), std::string::npos);
}

// The look-up waits on the relay loop; when the registration's client
// leaves, the relay at hand is closed and no later relay is asked, though
// one holds the profile.
TEST_F(ProfileFetchTest, CancelledLookUpAsksNoFurtherRelay) {
  hg::testing::RelayPeer silent({"--mode=silent"});
  ASSERT_GT(silent.port(), 0);
  const std::string good = relayWith(profileWithPicture("/pic/wide.png?type=image/png"));
  scope_.edit([&](Runtime& rt) {
    rt.profileIndexRelay = silent.url();
    rt.s.Relays = {good};
  });
  LogCapture logs;
  auto cancel = std::make_shared<exec::CancelToken>();
  std::promise<Result<ProfileMetadata>> got;
  GetNostrProfileMetaDataAsync(
      runtime(), npub, 0, [&](Result<ProfileMetadata> r) { got.set_value(std::move(r)); }, cancel);
  for (int i = 0; i < 5000 && logs.matching("Get Image from: " + silent.url()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel->cancel();
  auto r = got.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't download Profile for given relays");
  EXPECT_TRUE(logs.matching("Get Image from: " + good).empty());
}

// Downloads in the whole process are bounded: with every slot held by a
// silent picture host, one more download fails at once, and the slots come
// back when the held ones end.
TEST(ProfilePicture, DownloadsPastTheBoundFailAtOnce) {
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string url = "http://127.0.0.1:" + silent.port() + "/endless.png";
  std::vector<std::thread> held;
  std::vector<std::string> errors(kPictureDownloads);
  for (std::size_t i = 0; i < kPictureDownloads; ++i)
    held.emplace_back([&, i] { errors[i] = DownloadProfilePicture(url, runtime().s).error().text; });
  for (int i = 0; i < 4000 && pictureDownloadsRunning() < kPictureDownloads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pictureDownloadsRunning(), kPictureDownloads);
  auto extra = DownloadProfilePicture(url, runtime().s);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text, "failed to download image: too many picture downloads at once");
  silent.close();
  for (auto& t : held) t.join();
  EXPECT_EQ(pictureDownloadsRunning(), 0u);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("failed to download image: Get \"" + url + "\": ")) << e;
}

}  // namespace
}  // namespace hg
