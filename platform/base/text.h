// Text helpers shared by every layer: Unicode lower-casing, UTF-8 checks,
// splitting, prefix tests, ASCII case folding, header names, path cleaning
// and percent-escaping.
// Thread safety: pure.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hg::text {

// Full Unicode lower-casing, one code point at a time (simple case mapping).
// Invalid UTF-8 bytes become U+FFFD. ASCII-only input takes a fast path.
std::string toLower(std::string_view s);

// True when s is well-formed UTF-8.
bool validUtf8(std::string_view s);
// The number of code points in s; each malformed sequence counts as one.
std::size_t codePoints(std::string_view s);

// Splits at every occurrence of sep, keeping empty pieces ("" gives {""}).
std::vector<std::string> split(std::string_view s, char sep);

// ASCII case-insensitive equality (header names, tokens).
bool equalFold(std::string_view a, std::string_view b);

// The canonical form of an HTTP header name ("content-type" ->
// "Content-Type"): upper case at the start and after each "-", lower case
// elsewhere; a name with characters outside the token set, or empty, is
// returned unchanged.
std::string canonicalHeaderName(std::string_view name);

bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);

// s with every byte for which escape(byte) is true written as "%XX"
// (upper-case hex); other bytes are copied.
std::string percentEscape(std::string_view s, bool (*escape)(unsigned char));

// The lexically cleaned form of a slash-separated path: no doubled slashes,
// no "." elements, each ".." removed with the element before it (at the
// root it is dropped; a relative path keeps the leading ones); "" and a path
// that cleans to nothing give ".". With keepTrailingSlash, a trailing slash
// of p is kept on any result other than "/" and ".".
std::string cleanPath(std::string_view p, bool keepTrailingSlash);

// Strict base-10 signed 64-bit parse: optional sign, digits, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace hg::text
