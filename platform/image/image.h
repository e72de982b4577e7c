// Picture thumbnails for profile pictures: decode a JPEG, PNG or GIF (first
// frame only), scale it down to fit a 160 x 160 box with Lanczos-3, flatten
// any transparency onto white and encode a baseline JPEG at quality 75.
//
// Untrusted input: the declared size is read from the header and checked
// before any pixel is decoded (at most kMaxPixels pixels, at most
// kMaxGifPages declared GIF frames), and truncated data fails instead of
// decoding to a partly grey picture.
//
// Failures: "failed to decode image: <decoder text>" and
// "failed to encode image: <encoder text>"; an unknown content type gives
// "unsupported image format".
//
// Thread safety: any thread may call at once; libvips is initialised on
// first use, and thumbnails are made one at a time so that memory stays at
// one decode and decoder messages belong to the call that caused them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hg::image {

using Bytes = std::vector<uint8_t>;

inline constexpr int kThumbBox = 160;
inline constexpr int kJpegQuality = 75;
inline constexpr uint64_t kMaxPixels = 40'000'000;
inline constexpr int kMaxGifPages = 1000;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The thumbnail size of a width x height picture: unchanged when both fit the
// box; otherwise the width is brought to the box first (height scaled, rounded
// down, at least 1), then, if still too tall, the height (width scaled alike).
Size fitSize(Size in, int box = kThumbBox);

// contentType is exactly "image/jpeg", "image/png" or "image/gif".
// The result is JPEG data.
Result<Bytes> makeThumbnail(const Bytes& data, std::string_view contentType);
// The same for data held as text (an HTTP answer body), without a copy.
Result<Bytes> makeThumbnail(std::string_view data, std::string_view contentType);

}  // namespace hg::image
