// Checks SaveName makes on a record before anything of it costs: a size
// limit on every text field, far above any real value, and a forward target
// that is a web address. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/result.h"
#include "store/db.h"

namespace hg {

// The longest accepted value of each field, in bytes.
struct FieldLimits {
  static constexpr std::size_t kName = 256;
  static constexpr std::size_t kDomain = 255;
  static constexpr std::size_t kKind = 32;
  static constexpr std::size_t kHost = 2048;
  static constexpr std::size_t kKey = 16384;       // a macaroon with many caveats, hex-encoded
  static constexpr std::size_t kPakWaki = 1024;
  static constexpr std::size_t kNodeId = 256;      // a node key is 66 hex digits
  static constexpr std::size_t kRune = 4096;
  static constexpr std::size_t kAmount = 64;       // minSendable, maxSendable
  static constexpr std::size_t kNpub = 256;        // npub text is 63 characters
  static constexpr std::size_t kImageBytes = 256 * 1024;  // a 160 x 160 thumbnail is far smaller
  static constexpr std::size_t kImageDataURI = kImageBytes / 3 * 4 + 64;
  static constexpr std::size_t kImageExt = 16;
};

// Fails with "<field> is too long (<n> bytes, at most <limit>)" for the first
// field, in record order, above its limit; name and domain are those saved.
Result<void> checkFieldSizes(std::string_view name, std::string_view domain, const Params& p);

// A name for a new address, after lower-casing: 1 to 64 of the characters
// a Lightning Address carries, "a"-"z", "0"-"9", "-", "_" and ".".
// Fails with "invalid name: use 1 to 64 of a-z 0-9 - _ ." otherwise.
inline constexpr std::size_t kMaxNewName = 64;
Result<void> checkNewName(std::string_view name);

// A forward record's host must be empty or an http or https URL with a host
// part and no blank or control character: "forward host must be an http or
// https URL". Other kinds always pass.
Result<void> checkForwardHost(const Params& p);

}  // namespace hg
