/*
 * Picks the asset addresses for a page and builds the matching Content-Security-Policy. The
 * renderer takes the addresses first, writes the page, collects its inline scripts with
 * inlineScripts and hands them to pagePolicy. Both steps must get the same fromCDN value, or the
 * policy would block the page's own assets.
 */
#include "web/pageassets.h"

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg {

namespace {

constexpr PageAssets kSelf{
    "/static/vue.global.prod.js",
    "/static/qrious.min.js",
    "/static/fonts.css",
};

// The hosts named here must also be allowed in pagePolicy; a new host needs a change in both
// places.
constexpr PageAssets kCDN{
    "https://cdn.jsdelivr.net/npm/vue@3.2.2/dist/vue.global.prod.js",
    "https://cdn.jsdelivr.net/npm/qrious@4.0.2/dist/qrious.min.js",
    "https://fonts.googleapis.com/css2?family=PT+Sans:wght@400;700&display=swap",
};

}  // namespace

const PageAssets& pageAssets(bool fromCDN) { return fromCDN ? kCDN : kSelf; }

std::string pagePolicy(bool fromCDN, const std::vector<std::string_view>& scripts) {
  std::string script = "script-src 'self' 'unsafe-eval'";
  if (fromCDN) script += " https://cdn.jsdelivr.net";
  for (std::string_view text : scripts) {
    // Browsers hash the exact text between the tags, so every space and line break counts.
    const crypto::Hash32 h = crypto::sha256(text);
    script += " 'sha256-" + codec::base64Encode(h.data(), h.size()) + "'";
  }
  const std::string style = fromCDN ? "style-src 'self' https://fonts.googleapis.com" : "style-src 'self'";
  // The font stylesheet and the font files it refers to come from different hosts, hence separate
  // entries.
  const std::string font = fromCDN ? "font-src 'self' https://fonts.gstatic.com" : "font-src 'self'";
  return "default-src 'none'; " + script + "; " + style + "; " + font +
         "; img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

// The views point into page, which must outlive them. A tag with attributes, such as one with src,
// does not match kOpen and is skipped; an unclosed script ends the search.
std::vector<std::string_view> inlineScripts(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  std::vector<std::string_view> out;
  for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at)) {
    const std::size_t start = at + kOpen.size();
    const std::size_t end = page.find(kClose, start);
    if (end == std::string_view::npos) break;
    out.push_back(page.substr(start, end - start));
    at = end + kClose.size();
  }
  return out;
}

}  // namespace hg
