/*
 * Calls handlers made by staticFolder directly, with a Request filled by hand and a ResponseWriter
 * read back afterwards, so no socket is involved. The first test varies the path, to tell files,
 * the folder listing and 404 apart. The second keeps one path and varies the method, Range and
 * If-Range.
 */
#include "platform/http/staticfs.h"

#include <gtest/gtest.h>

namespace hg::http {
namespace {

TEST(StaticFs, ServesTheFolderItIsGivenAndItsListing) {
  const std::string css = "body { color: #222; }\n";
  const EmbeddedFile files[] = {
      {"pages/index.html", "<p>page</p>"},
      {"static/style.css", css},
  };
  // The handler keeps a span over files, not a copy of the array, so files must live as long as
  // serve.
  const Handler serve = staticFolder(files, "static/");

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // "/static/" without its leading slash equals the folder and gives the listing, which cuts the
  // folder off each path: "static/style.css" becomes the link "style.css".
  const std::vector<Case> cases = {
      {"/static/style.css", 200, "text/css; charset=utf-8", css},
      {"/static/", 200, "text/html; charset=utf-8",
       "<pre>\n<a href=\"style.css\">style.css</a>\n</pre>\n"},
      {"/static/other.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/style.css/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/STYLE.CSS", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      // A built-in file outside the folder is not part of it.
      {"/pages/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = c.path;
    ResponseWriter w;
    serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), c.type);
    EXPECT_EQ(w.body(), c.body);
  }
}

// A file honours one byte range; what it cannot honour gets the whole file.
TEST(StaticFs, FilesHonourOneByteRange) {
  std::string css;
  // Each line is 22 bytes, so the file has 440 and its last offset is 439.
  for (int i = 0; i < 20; ++i) css += "body { color: #222; }\n";
  const EmbeddedFile files[] = {{"static/style.css", css}};
  const Handler serveStatic = staticFolder(files, "static/");
  // The "open end" row needs a byte at offset 100; at exactly 100 bytes that range would already
  // be a 416.
  ASSERT_GT(css.size(), 100u);
  const std::string n = std::to_string(css.size());
  const std::string lastByte = std::to_string(css.size() - 1);

  struct Case {
    std::string name, method, range, ifRange;
    int status;
    std::string contentRange, body;
  };
  // With 440 bytes, "bytes=-5" means 435 to 439, and "bytes=440-" starts one past the last byte,
  // hence 416. The head row expects a body because serveFile writes the same part for HEAD as for
  // GET.
  const std::vector<Case> cases = {
      {"first ten", "GET", "bytes=0-9", "", 206, "bytes 0-9/" + n, css.substr(0, 10)},
      {"open end", "GET", "bytes=100-", "", 206, "bytes 100-" + lastByte + "/" + n, css.substr(100)},
      {"suffix", "GET", "bytes=-5", "", 206, "bytes " + std::to_string(css.size() - 5) + "-" + lastByte + "/" + n,
       css.substr(css.size() - 5)},
      {"suffix longer than file", "GET", "bytes=-999999", "", 206, "bytes 0-" + lastByte + "/" + n, css},
      {"end clipped", "GET", "bytes=5-999999", "", 206, "bytes 5-" + lastByte + "/" + n, css.substr(5)},
      {"last byte", "GET", "bytes=" + lastByte + "-" + lastByte, "", 206,
       "bytes " + lastByte + "-" + lastByte + "/" + n, css.substr(css.size() - 1)},
      {"head", "HEAD", "bytes=0-0", "", 206, "bytes 0-0/" + n, css.substr(0, 1)},
      {"start past end", "GET", "bytes=" + n + "-", "", 416, "bytes */" + n,
       "invalid range: failed to overlap\n"},
      {"empty suffix", "GET", "bytes=-0", "", 416, "bytes */" + n, "invalid range: failed to overlap\n"},
      {"no range", "GET", "", "", 200, "", css},
      {"several ranges", "GET", "bytes=0-1,5-6", "", 200, "", css},
      {"other unit", "GET", "items=0-1", "", 200, "", css},
      {"reversed", "GET", "bytes=9-0", "", 200, "", css},
      {"not a number", "GET", "bytes=a-1", "", 200, "", css},
      {"if-range", "GET", "bytes=0-9", "\"x\"", 200, "", css},
      {"post ignores range", "POST", "bytes=0-9", "", 200, "", css},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.path = "/static/style.css";
    if (!c.range.empty()) r.headers.emplace_back("Range", c.range);
    // serveFile asks whether If-Range is present, not what it holds, so rows without one must add
    // no header.
    if (!c.ifRange.empty()) r.headers.emplace_back("If-Range", c.ifRange);
    ResponseWriter w;
    serveStatic(w, r);
    EXPECT_EQ(w.status(), c.status);
    // Set before the range is read, so it is expected on 200, 206 and 416 alike.
    EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.header("Content-Range"), c.contentRange);
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace hg::http
