/*
 * Builds form requests by hand and compares the resulting record as one flat string, so a value
 * that lands in the wrong member shows up. Each request in the table is read twice, before and
 * after its fields are parsed, and both readings must agree.
 */
#include "web/formrecord.h"

#include <gtest/gtest.h>

namespace hg {
namespace {

http::Request formRequest(std::string contentType, std::string body, std::string query = "") {
  http::Request r;
  r.method = "POST";
  r.path = "/grab";
  r.rawQuery = std::move(query);
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

// Eight texts, each followed by '|', then a letter or '-' per flag. "||a||||||---" therefore means
// key "a" and nothing else.
std::string fieldsOf(const Params& p) {
  return p.Kind + "|" + p.Host + "|" + p.Key + "|" + p.Pak + "|" + p.Waki + "|" + p.NodeId + "|" + p.Rune + "|" +
         p.Npub + "|" + (p.NotifyZaps ? "Z" : "-") + (p.NotifyZapComment ? "C" : "-") + (p.NotifyNonZap ? "N" : "-");
}

TEST(recordFromForm, FieldsAndBoxes) {
  // "k+1" must decode to "k 1". The name, pin and minSendable at the end are there to show that
  // they do not reach the record.
  const std::string all =
      "kind=lnd&host=https%3A%2F%2Fn&key=k+1&pak=pa&waki=wa&nodeid=02ab&rune=ru&npub=np"
      "&notifyzaps=on&notifycomments=on&notifynonzaps=on&name=alice&pin=p&minSendable=5";
  // With boundary B, "--B" opens a part and "--B--" ends the body.
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nlnbits\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\nhttps://m\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"notifyzaps\"\r\n\r\non\r\n--B--\r\n";
  struct Case {
    std::string name;
    http::Request req;
    NotifyBoxes boxes;
    std::string want;
  } cases[] = {
      {"urlencoded, boxes read", formRequest("application/x-www-form-urlencoded", all), NotifyBoxes::Read,
       "lnd|https://n|k 1|pa|wa|02ab|ru|np|ZCN"},
      {"urlencoded, boxes ignored", formRequest("application/x-www-form-urlencoded", all), NotifyBoxes::Ignore,
       "lnd|https://n|k 1|pa|wa|02ab|ru|np|---"},
      {"multipart", formRequest("multipart/form-data; boundary=B", multipart), NotifyBoxes::Read,
       "lnbits|https://m|||||||Z--"},
      {"body first, then query", formRequest("application/x-www-form-urlencoded", "kind=forward", "kind=lnd&host=q"),
       NotifyBoxes::Read, "forward|q|||||||---"},
      {"boxes only exactly on", formRequest("application/x-www-form-urlencoded",
                                            "notifyzaps=On&notifycomments=true&notifynonzaps=on%20"),
       NotifyBoxes::Read, "||||||||---"},
      {"first value wins", formRequest("application/x-www-form-urlencoded", "key=a&key=b"), NotifyBoxes::Read,
       "||a||||||---"},
  };
  for (auto& c : cases) {
    // Names the failing case, since the two checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fieldsOf(recordFromForm(c.req, c.boxes)), c.want);
    // The same once the server has parsed the fields.
    ASSERT_TRUE(c.req.parseFields());
    EXPECT_EQ(fieldsOf(recordFromForm(c.req, c.boxes)), c.want);
  }
  // The flat string leaves these members out, so they are checked on their own.
  Params p = recordFromForm(formRequest("application/x-www-form-urlencoded", all), NotifyBoxes::Read);
  EXPECT_EQ(p.Name, "");  // set by SaveName, never by the form
  EXPECT_EQ(p.MinSendable, "");
  EXPECT_EQ(p.Pin, "");
}

}  // namespace
}  // namespace hg
