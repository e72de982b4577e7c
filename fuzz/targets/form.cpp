// Query, form and multipart bodies and percent-decoding. Input: the
// Content-Type on the first line, the raw query on the second, the body after.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in = hg::fuzz::text(data, size);
  std::size_t a = in.find('\n');
  std::size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  hg::http::Request r;
  r.method = "POST";
  r.headers.emplace_back("Content-Type", std::string(in.substr(0, a)));
  if (a != std::string_view::npos) r.rawQuery = std::string(in.substr(a + 1, b == in.npos ? in.npos : b - a - 1));
  if (b != std::string_view::npos) r.body = std::string(in.substr(b + 1));
  const std::string name = r.formValue("name");
  (void)r.formValue("pin");
  const std::string q = r.query("name");
  (void)hg::http::parseQueryBounded(r.body, hg::http::kMaxFields);
  // The fields the server parses once read as the request did before.
  if (r.parseFields() && (r.formValue("name") != name || r.query("name") != q))
    hg::fuzz::broken("parsed fields differ");
  (void)hg::http::unescape(r.body, true);
  auto strict = hg::http::unescapeStrict(r.rawQuery, false);
  // What the strict decoder accepts, the lenient one decodes alike.
  if (strict && *strict != hg::http::unescape(r.rawQuery, false)) hg::fuzz::broken("strict and lenient differ");
  return 0;
}
