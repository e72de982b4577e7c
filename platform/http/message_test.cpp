/*
 * Exercises the request parsers, the header and body holders and the stock answers with values in
 * memory, no server or socket involved. Several parsing tests read a request both ways, first from
 * its raw texts and then after parseFields, and expect the same values, because the readers have a
 * separate path for each. The response tests drive a ResponseWriter and compare what it holds
 * afterwards.
 */
#include "platform/http/message.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace hg::http {
namespace {

TEST(Message, ParseQuery) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string raw;
    P want;
  };
  // Dropped pieces leave no trace: "bad=%zz", "trunc=%4" and "pct=%" hold broken escapes, and
  // "x=1;y=2" is one piece, since ";" does not split. "&&=v&" yields a single pair with an empty
  // name, because empty pieces are skipped but "=v" is not empty.
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=a+b%20c&empty=&flag", {{"q", "a b c"}, {"empty", ""}, {"flag", ""}}},
      {"bad=%zz&ok=1&trunc=%4&pct=%", {{"ok", "1"}}},
      {"x=1;y=2&z=3", {{"z", "3"}}},
      {"&&=v&", {{"", "v"}}},
      {"%41%42=%e2%82%ac", {{"AB", "\xe2\x82\xac"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseQueryBounded(c.raw, kMaxFields), c.want);
    // The same pairs as the server leaves them in the request, and as a
    // request built in memory reads them.
    Request r;
    r.rawQuery = c.raw;
    // Read before parseFields, so this goes through the raw text; the same call further down reads
    // `parsed`.
    EXPECT_EQ(r.queryFields(), c.want);
    ASSERT_TRUE(r.parseFields());
    ASSERT_NE(r.parsed, nullptr);
    EXPECT_EQ(r.queryFields(), c.want);
  }
  // The bound counts the pairs kept, not the pieces dropped.
  EXPECT_EQ(parseQueryBounded("a=1&b=2", 2), (P{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(parseQueryBounded("a=1&b=2&c=3", 2).has_value());
  EXPECT_EQ(parseQueryBounded("a=1&bad=%zz&x;y&b=2", 2), (P{{"a", "1"}, {"b", "2"}}));
  // The broken escapes stay as written, where the strict decoder would refuse the whole text; "+"
  // turns into a blank only when asked for.
  EXPECT_EQ(unescape("a+b%2Fc%zz%", true), "a b/c%zz%");
  EXPECT_EQ(unescape("a+b%2f", false), "a+b/");
}

TEST(Message, QueryFirstValueWins) {
  Request r;
  r.rawQuery = "amount=1000&amount=5&comment=hi+there";
  EXPECT_EQ(r.query("amount"), "1000");
  EXPECT_EQ(r.query("comment"), "hi there");
  EXPECT_EQ(r.query("missing"), "");
}

// query() gives the first value the query's parse gives for that name,
// whatever the query holds, parsed by the server or not.
TEST(Message, QueryAgreesWithTheParse) {
  // Some names meet only after decoding: "+a" and "%20a" are both " a", "a%3D" is "a=", and "%61"
  // is "a". The empty text leaves `parsed` unset, so there both requests read the raw text.
  const char* raws[] = {
      "a=1&a=2",       "a%3D=x&a==y",  "a=%zz&a=ok",    "a;b=1&a=2",   "+a=1&%20a=2", "a&a=1",
      "a=&a=1",        "%61=enc&a=no", "a=%41%2b+b",    "&&a=1&",      "%zz=1&a=3",   "a=1;&a=4",
      "name=u%00x",    "name=%E2%82%AC", "b=1&name",    "",
  };
  for (const char* raw : raws) {
    Request r;
    r.rawQuery = raw;
    // Copied before the parse, so r itself stays without `parsed`.
    Request parsed = r;
    ASSERT_TRUE(parsed.parseFields());
    const Fields all = parseQueryBounded(raw, kMaxFields).value();
    for (const char* name : {"a", " a", "a=", "name", "b", "missing", ""}) {
      std::string want;
      bool found = false;
      for (auto& [k, v] : all)
        if (!found && k == name) {
          want = v;
          found = true;
        }
      EXPECT_EQ(r.query(name), want) << raw << " / " << name;
      EXPECT_EQ(parsed.query(name), want) << raw << " / " << name;
    }
  }
}

TEST(Message, FormValue) {
  // Three parts after a preamble: a plain field, a file, and a field with a line break inside.
  const std::string mp =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nalice\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nln\r\nd\r\n--XyZ--\r\n";
  struct Case {
    std::string name, method, contentType, body, query, field, want;
  };
  // Where the form yields nothing for the field, the query's "q" shows the fallback. The
  // unterminated body loses even its complete-looking field, as a missing delimiter voids the
  // whole form. In the garbage case the boundary is not at the start of a line, so it is not taken
  // for a delimiter.
  const std::vector<Case> cases = {
      {"urlencoded body first", "POST", "application/x-www-form-urlencoded", "name=bob&x=1",
       "name=q", "name", "bob"},
      {"falls back to query", "POST", "application/x-www-form-urlencoded; charset=utf-8", "x=1",
       "name=q", "name", "q"},
      {"GET body not read", "GET", "application/x-www-form-urlencoded", "name=bob", "name=q",
       "name", "q"},
      {"multipart field", "POST", "multipart/form-data; boundary=XyZ", mp, "name=q", "name",
       "alice"},
      {"multipart keeps inner line breaks", "POST", "multipart/form-data; boundary=\"XyZ\"", mp,
       "", "kind", "ln\r\nd"},
      {"multipart file is no value", "POST", "multipart/form-data; boundary=XyZ", mp, "file=q",
       "file", "q"},
      {"multipart unterminated", "POST", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nalice", "name=q", "name",
       "q"},
      {"multipart garbage", "POST", "multipart/form-data; boundary=XyZ", "\x01\x02--XyZ", "",
       "name", ""},
      {"multipart without boundary", "POST", "multipart/form-data", mp, "", "name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    // The lower-case name also exercises the lookup without regard to case.
    r.headers = {{"content-type", c.contentType}};
    r.body = c.body;
    r.rawQuery = c.query;
    EXPECT_EQ(r.formValue(c.field), c.want);
    ASSERT_TRUE(r.parseFields());
    EXPECT_EQ(r.formValue(c.field), c.want);
  }
}

TEST(Message, HeadersAndHost) {
  Request r;
  r.headers = {{"host", "example.com"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.header("X-a"), "1");
  EXPECT_TRUE(r.hasHeader("HOST"));
  EXPECT_EQ(r.host(), "example.com");
  r.urlHost = "other.org";
  EXPECT_EQ(r.host(), "other.org");

  ResponseWriter w;
  w.setHeader("content-type", "a");
  w.setHeader("Content-Type", "b");
  w.addHeader("vary", "Origin");
  w.addHeader("Vary", "Accept");
  // The second setHeader replaced the first, while both Vary headers stay: 1 + 2 = 3.
  ASSERT_EQ(w.headers().size(), 3u);
  EXPECT_EQ(w.headers()[0], Header("Content-Type", "b"));
  EXPECT_EQ(w.headers()[1].first, "Vary");
  w.writeHeader(201);
  w.writeHeader(500);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(text::canonicalHeaderName("x-content-TYPE-options"), "X-Content-Type-Options");
  // A space cannot stand in a header name, and such a name comes back unchanged.
  EXPECT_EQ(text::canonicalHeaderName("bad name"), "bad name");
}

TEST(Message, HttpErrorAndRedirect) {
  ResponseWriter e;
  httpError(e, "nope", 400);
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.body(), "nope\n");
  EXPECT_EQ(e.header("X-Content-Type-Options"), "nosniff");

  struct Case {
    std::string method, path, location;
    int status;
    std::string wantLocation, wantType, wantBody;
  };
  // Location carries the quotes as given, while the body has them escaped for the href attribute.
  // HEAD gets the type but no body, and POST gets neither. In the last case "c/../d" is resolved
  // against the directory of "/a/b".
  const std::vector<Case> cases = {
      {"GET", "/", "/lnaddress", 303, "/lnaddress", "text/html; charset=utf-8",
       "<a href=\"/lnaddress\">See Other</a>.\n\n"},
      {"GET", "/", "https://x.example/?a=1&b=\"2\"", 303, "https://x.example/?a=1&b=\"2\"",
       "text/html; charset=utf-8",
       "<a href=\"https://x.example/?a=1&amp;b=&#34;2&#34;\">See Other</a>.\n\n"},
      {"HEAD", "/", "/lnaddress", 301, "/lnaddress", "text/html; charset=utf-8", ""},
      {"POST", "/", "/lnaddress", 303, "/lnaddress", "", ""},
      {"GET", "/a/b", "c/../d?x=1", 302, "/a/d?x=1", "text/html; charset=utf-8",
       "<a href=\"/a/d?x=1\">Found</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    Request r;
    r.method = c.method;
    r.path = c.path;
    ResponseWriter w;
    redirect(w, r, c.location, c.status);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Location"), c.wantLocation);
    EXPECT_EQ(w.header("Content-Type"), c.wantType);
    EXPECT_EQ(w.body(), c.wantBody);
  }
}

}  // namespace
}  // namespace hg::http
