#include "platform/base/redact.h"

namespace hg {

namespace {

constexpr std::string_view kMask = "xxxxx";

// Characters that end a URL's authority inside running text.
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
         c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::string userinfoPassword(std::string_view s) {
  std::size_t start = s.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = start;
  while (end < s.size() && !endsAuthority(s[end])) ++end;
  std::string_view authority = s.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(authority.substr(colon + 1, at - colon - 1));
}

std::string redactCredentials(std::string_view text, std::span<const std::string> secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(pos, start + colon + 1 - pos));
      out.append(kMask);
      pos = start + at;
    } else {
      out.append(text.substr(pos, start - pos));
      pos = start;
    }
  }
  out.append(text.substr(pos));
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (std::size_t i = out.find(secret); i != std::string::npos; i = out.find(secret, i + kMask.size()))
      out.replace(i, secret.size(), kMask);
  }
  return out;
}

}  // namespace hg
