/*
 * Judges a record by its text alone: byte lengths against a table, the characters of a new name,
 * the shape of a forward target. Each check returns an empty success or a failure text and leaves
 * its arguments alone. The size check goes first, so the later scans run over bounded input.
 */
#include "store/recordcheck.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/base/text.h"

namespace hg {

namespace {

Result<void> within(std::string_view field, std::size_t size, std::size_t limit) {
  if (size <= limit) return {};
  return fail(Sprintf("%s is too long (%d bytes, at most %d)", field, size, limit));
}

}  // namespace

Result<void> checkFieldSizes(std::string_view name, std::string_view domain, const Params& p) {
  using L = FieldLimits;
  // Row order decides which error is reported when several fields are too long, as the loop stops
  // at the first.
  const struct {
    std::string_view field;
    std::size_t size, limit;
  } checks[] = {
      {"name", name.size(), L::kName},
      {"domain", domain.size(), L::kDomain},
      {"kind", p.Kind.size(), L::kKind},
      {"host", p.Host.size(), L::kHost},
      {"key", p.Key.size(), L::kKey},
      {"pak", p.Pak.size(), L::kPakWaki},
      {"waki", p.Waki.size(), L::kPakWaki},
      {"nodeid", p.NodeId.size(), L::kNodeId},
      {"rune", p.Rune.size(), L::kRune},
      {"minSendable", p.MinSendable.size(), L::kAmount},
      {"maxSendable", p.MaxSendable.size(), L::kAmount},
      {"npub", p.Npub.size(), L::kNpub},
      {"Image.DataURI", p.Image.DataURI.size(), L::kImageDataURI},
      {"Image.Bytes", p.Image.Bytes.size(), L::kImageBytes},
      {"Image.Ext", p.Image.Ext.size(), L::kImageExt},
  };
  for (const auto& c : checks)
    if (auto r = within(c.field, c.size, c.limit); !r) return r;
  return {};
}

Result<void> checkNewName(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= kMaxNewName && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (ok) return {};
  return fail("invalid name: use 1 to 64 of a-z 0-9 - _ .");
}

Result<void> checkForwardHost(const Params& p) {
  if (p.Kind != "forward" || p.Host.empty()) return {};
  const std::string lower = text::toLower(p.Host);
  std::size_t rest = 0;
  if (text::startsWith(lower, "https://")) rest = 8;
  else if (text::startsWith(lower, "http://")) rest = 7;
  bool ok = rest != 0;
  // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : p.Host)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (ok) {
    std::string_view authority = std::string_view(p.Host).substr(rest);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    ok = !authority.empty() && authority.front() != ':';
  }
  if (!ok) return fail("forward host must be an http or https URL");
  return {};
}

}  // namespace hg
