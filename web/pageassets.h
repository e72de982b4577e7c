// Where the pages take their scripts and their font from, and the
// Content-Security-Policy that lets them load exactly that. By default the
// server serves them itself under "/static/"; ASSETS_FROM_CDN points the
// pages at the public content-delivery addresses of the same files (the
// integrity hashes in the pages hold for both).
// Thread safety: pure functions over constant data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hg {

// The addresses of the pages' outside files, by the name the pages use for
// them: "vueSrc", "qriousSrc" and "fontsHref".
struct PageAssets {
  std::string_view vueSrc;
  std::string_view qriousSrc;
  std::string_view fontsHref;
};
const PageAssets& pageAssets(bool fromCDN);

// The Content-Security-Policy of a page whose inline scripts are exactly
// those given (their text between <script> and </script>): scripts only
// from the asset origin plus those inline scripts by hash; no plugins,
// frames or outside form targets. The in-page templates are compiled by
// the view library at run time, which needs 'unsafe-eval'.
std::string pagePolicy(bool fromCDN, const std::vector<std::string_view>& inlineScripts);

// The texts of the page's inline scripts (<script> without attributes).
std::vector<std::string_view> inlineScripts(std::string_view page);

}  // namespace hg
