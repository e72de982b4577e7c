/*
 * Parses the text of a .env file into a map and merges that map into an environment. The parser
 * walks the text line by line with one position, which a quoted value may move on over further
 * lines. It stops at the first error, and the loader then leaves the environment as it was.
 */
#include "core/dotenv.h"

#include <fstream>
#include <sstream>

#include "platform/base/text.h"

namespace hg {

namespace {

// Strips '\r' too, so files with CRLF line ends parse alike. The result is a view into the
// caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view k) {
  if (k.empty()) return false;
  // isalnum is undefined for negative values, hence the cast of each char to unsigned char.
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

Result<std::map<std::string, std::string>> parseDotenv(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    // May end up one past the size of the text after a last line without a newline; the tests of
    // pos below allow for that.
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // Both prefixes are 7 characters long.
    if (text::startsWith(line, "export ") || text::startsWith(line, "export\t")) line = trim(line.substr(7));
    // The first '=' splits, so A=b=c gives A the value "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("unexpected line " + std::to_string(lineNo) + ": missing '='");
    std::string_view name = trim(line.substr(0, eq));
    if (!validName(name)) return fail("unexpected line " + std::to_string(lineNo) + ": bad variable name");
    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char q = rest[0];
      // A quoted value may span lines until its closing quote.
      std::size_t i = 1;
      bool closed = false;
      std::string_view src = rest;
      std::string acc;
      while (true) {
        for (; i < src.size(); ++i) {
          char c = src[i];
          // Escapes count only in double quotes: "a\tb" holds a tab, while 'a\tb' keeps the
          // backslash and the t. A backslash that ends the line stands for itself.
          if (q == '"' && c == '\\' && i + 1 < src.size()) {
            char n = src[++i];
            switch (n) {
              case 'n': acc += '\n'; break;
              case 't': acc += '\t'; break;
              case 'r': acc += '\r'; break;
              default: acc += n;
            }
            // Skips the test for the closing quote, so \" adds a quote and the value goes on.
            continue;
          }
          if (c == q) {
            closed = true;
            break;
          }
          acc += c;
        }
        if (closed) break;
        if (pos >= text.size()) return fail("unexpected line " + std::to_string(lineNo) + ": unterminated quote");
        std::size_t e2 = text.find('\n', pos);
        if (e2 == std::string_view::npos) e2 = text.size();
        // The search for the line end swallowed the newline, which belongs to the value.
        acc += '\n';
        src = text.substr(pos, e2 - pos);
        pos = e2 + 1;
        ++lineNo;
        i = 0;
      }
      // i stands on the closing quote; only blanks or a comment may follow it.
      std::string_view after = trim(src.substr(i + 1));
      if (!after.empty() && after[0] != '#')
        return fail("unexpected line " + std::to_string(lineNo) + ": text after closing quote");
      value = acc;
    } else {
      // A '#' needs a blank before it to start a comment: a#b stays whole, a #b gives "a".
      std::size_t hash = std::string_view::npos;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '#' && i > 0 && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
          hash = i;
          break;
        }
      }
      value = std::string(trim(rest.substr(0, hash)));
    }
    // A name assigned twice keeps its last value.
    out[std::string(name)] = value;
  }
  return out;
}

void loadDotenv(const std::string& path, std::map<std::string, std::string>& env) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return;
  auto parsed = parseDotenv(ss.str());
  if (!parsed) return;
  // emplace leaves a name that is already present alone, so the environment wins over the file.
  for (auto& [k, v] : *parsed) env.emplace(k, v);
}

}  // namespace hg
