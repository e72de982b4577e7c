// Store URL classification and password redaction. The user part is found
// as libpq finds it: the text after "://" up to the first "@" that comes
// before any "/".
#include "platform/kv/pgurl.h"

#include <cctype>

namespace hg::kv {
namespace {

constexpr std::string_view kMask = "xxxxx";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position just past "://", or npos.
std::size_t afterScheme(std::string_view s) {
  std::size_t p = s.find("://");
  return p == std::string_view::npos ? p : p + 3;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Span {
  std::size_t pos = std::string_view::npos, len = 0;
};

// The password in the user part, if any.
Span userPassword(std::string_view url) {
  std::size_t start = afterScheme(url);
  if (start == std::string_view::npos) return {};
  std::size_t end = url.find_first_of("@/", start);
  if (end == std::string_view::npos || url[end] != '@') return {};
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > end) return {};
  return {colon + 1, end - colon - 1};
}

// The values of "password=" query parameters.
std::vector<Span> queryPasswords(std::string_view url) {
  std::vector<Span> out;
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::size_t i = q + 1;
  while (i <= url.size()) {
    std::size_t amp = url.find('&', i);
    if (amp == std::string_view::npos) amp = url.size();
    std::string_view pair = url.substr(i, amp - i);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && lower(percentDecode(pair.substr(0, eq))) == "password")
      out.push_back({i + eq + 1, pair.size() - eq - 1});
    i = amp + 1;
  }
  return out;
}

}  // namespace

bool isPostgresURL(std::string_view s) {
  std::string l = lower(s.substr(0, 13));
  return l.starts_with("postgres://") || l.starts_with("postgresql://");
}

Result<void> checkStoreURL(std::string_view url) {
  const char* accepted = "postgres://user:password@host:port/database or postgresql://...";
  std::size_t p = url.find("://");
  bool schemeOk = p != std::string_view::npos && p > 0;
  for (std::size_t i = 0; schemeOk && i < p; ++i) {
    char c = url[i];
    schemeOk = std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) ||
                                                                         c == '+' || c == '-' || c == '.'));
  }
  if (!schemeOk) return fail(std::string("STORE_URL is not a URL; expected ") + accepted);
  if (!isPostgresURL(url))
    return fail("STORE_URL has the unknown scheme \"" + std::string(url.substr(0, p)) + "\"; expected " + accepted);
  return {};
}

std::string redactURL(std::string_view url) {
  std::vector<Span> spans;
  if (Span u = userPassword(url); u.pos != std::string_view::npos) spans.push_back(u);
  for (Span q : queryPasswords(url)) spans.push_back(q);
  std::string out(url);
  // From the back, so earlier positions stay valid.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->pos, it->len, kMask);
  return out;
}

std::vector<std::string> urlSecrets(std::string_view url) {
  std::vector<std::string> out;
  auto add = [&](Span sp) {
    if (sp.pos == std::string_view::npos || sp.len == 0) return;
    std::string_view raw = url.substr(sp.pos, sp.len);
    out.emplace_back(raw);
    std::string dec = percentDecode(raw);
    if (dec != raw) out.push_back(std::move(dec));
  };
  add(userPassword(url));
  for (Span q : queryPasswords(url)) add(q);
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& sec : secrets) {
    if (sec.empty()) continue;
    for (std::size_t p = text.find(sec); p != std::string::npos; p = text.find(sec, p + kMask.size()))
      text.replace(p, sec.size(), kMask);
  }
  return text;
}

}  // namespace hg::kv
