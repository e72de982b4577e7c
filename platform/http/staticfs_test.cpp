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
  const Handler serve = staticFolder(files, "static/");

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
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

}  // namespace
}  // namespace hg::http
