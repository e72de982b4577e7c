/*
 * Checks the rendered pages and the files built into the program. The rendering tests change the
 * settings through a ScopedRuntime and compare what the ResponseWriter holds, once for a small
 * handmade page and once for the real index page. The asset test needs no runtime; it compares the
 * embedded bytes with the source files on disk.
 */
#include "web/html.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/runtime.h"
#include "web/assets.h"

namespace hg {
namespace {

// googletest makes a new fixture for each test, so settings changed in one are set up again for
// the next.
class RenderTest : public ::testing::Test {
 protected:
  ScopedRuntime scope_;
};

TEST_F(RenderTest, InsertsEscapedDataThenNamesTheSite) {
  scope_.editSettings([](Settings& s) {
    s.Domain = "a.org,b.org";
    s.SiteOwnerName = "O<&>";
    s.SiteOwnerURL = "https://o.example/";
    // Holds characters that the two escapings treat differently: the double quote must become \"
    // in the script data and &#34; in the title.
    s.SiteName = "Tom's <\"Drop\">";
    s.GlobalUsers = false;
  });
  // Two markers, so that the search has to go on behind the first insertion, and text after the
  // last one that must survive.
  const std::string page =
      "<title>Saved | Lumidrop</title>\n<script>const initial = {} // REPLACED WITH SERVER DATA\n"
      "const again = {} // REPLACED WITH SERVER DATA\n</script>";
  json::Value extra = json::Value::object();
  // Would end the script if written raw, and carries the site word inside a data value, where the
  // name must arrive in its JSON form.
  extra["name"] = "x</script>\u2028\u2029 Lumidrop";
  extra["pin"] = "p";

  http::ResponseWriter w;
  renderHTML(w, runtime().s, page, extra);

  const std::string data =
      R"({...{"domains":["a.org","b.org"],"siteOwnerName":"O\u003c\u0026\u003e","siteOwnerURL":"https://o.example/",)"
      R"("siteName":"Tom's \u003c\"Drop\"\u003e","usernameInfo":"Desired Username"}, )"
      R"(...{"name":"x\u003c/script\u003e\u2028\u2029 Tom's \u003c\"Drop\"\u003e","pin":"p"}})";
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/html");
  EXPECT_EQ(w.body(), "<title>Saved | Tom&#39;s &lt;&#34;Drop&#34;&gt;</title>\n<script>const initial = " + data +
                          "\nconst again = " + data + "\n</script>");
}

// The data line of the index page under each setting that changes it.
TEST_F(RenderTest, IndexPageData) {
  struct Case {
    std::string domain;
    bool global, allow, notify;
    // The second text needs the delimiter j, because its own )" would end a plain raw string.
    std::string want;
  } cases[] = {
      {"example.com", false, true, true,
       R"({...{"domains":["example.com"],"siteOwnerName":"","siteOwnerURL":"","siteName":"","usernameInfo":"Desired Username"}, ...{"allowregistration":"true","notifynostr":"true","typedKind":"","typedNew":"true"}})"},
      {"", true, false, false,
       R"j({...{"domains":[],"siteOwnerName":"","siteOwnerURL":"","siteName":"","usernameInfo":"Desired Username (unique across all domains)"}, ...{"allowregistration":"false","notifynostr":"false","typedKind":"","typedNew":"true"}})j"},
  };
  for (const auto& c : cases) {
    scope_.editSettings([&](Settings& s) {
      // Starts from fresh settings so that nothing carries over from the case before.
      s = Settings{};
      s.Domain = c.domain;
      s.GlobalUsers = c.global;
      s.AllowRegistration = c.allow;
      s.NotifyNostrUsers = c.notify;
    });
    http::Request r;
    r.method = "POST";
    http::ResponseWriter w;
    handleIndex(w, r);
    const std::string& body = w.body();
    const std::string lead = "const initial = ";
    std::size_t at = body.find(lead);
    ASSERT_NE(at, std::string::npos);
    at += lead.size();
    // Compares up to the line break, so anything left over behind the data would fail too.
    EXPECT_EQ(body.substr(at, body.find('\n', at) - at), c.want) << c.domain;
    EXPECT_EQ(body.find("REPLACED WITH SERVER DATA"), std::string::npos);
  }
}

// The built-in files are the files under web/ and the font's files, and
// each page has its marker once.
TEST(WebAssets, EmbeddedFilesAreTheSources) {
  // Embedding another file, or dropping one, means changing this number.
  ASSERT_EQ(webassets::files().size(), 9u);
  for (const EmbeddedFile& f : webassets::files()) {
    std::string source = std::string(HG_WEB_DIR) + "/" + std::string(f.path);
    // The fonts do not lie under the web directory, so their paths are given separately.
    if (f.path == "static/pt-sans-regular.ttf") source = HG_PT_SANS_REGULAR;
    if (f.path == "static/pt-sans-bold.ttf") source = HG_PT_SANS_BOLD;
    std::ifstream in(source, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A source that cannot be opened reads as empty; without this check it would match an empty
    // embedded file.
    EXPECT_FALSE(text.str().empty()) << f.path;
    EXPECT_EQ(f.data, text.str()) << f.path;
  }
  for (std::string_view page : {indexHTML(), grabHTML()}) {
    const std::string_view marker = "{} // REPLACED WITH SERVER DATA";
    std::size_t first = page.find(marker);
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(page.find(marker, first + 1), std::string_view::npos);
  }
}

}  // namespace
}  // namespace hg
