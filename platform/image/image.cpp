#include "platform/image/image.h"

#include <vips/vips.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/base/format.h"

namespace hg::image {

namespace {

// Owns one reference to a libvips image.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  ~Img() {
    if (p) g_object_unref(p);
  }
  // Hands out the slot for an operation's output, dropping what it held.
  VipsImage** out() {
    if (p) g_object_unref(p);
    p = nullptr;
    return &p;
  }
};

std::once_flag initOnce;
bool initOk = false;
std::string initError;
std::mutex workMutex;

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void initVips() {
  if (VIPS_INIT("harrowgap") != 0) {
    initError = vips_error_buffer();
    vips_error_clear();
    return;
  }
  // Loads come from buffers whose addresses are reused, and every picture is
  // seen once: the operation cache would only hold memory (and could match a
  // new buffer at an old address), so it is off.
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  // Thumbnails are small; two workers per thumbnail are enough and leave the
  // other cores to the server.
  vips_concurrency_set(2);
  // Only the loaders named below are used, but refuse the untrusted ones
  // anyway should anything ask libvips to sniff a format.
  vips_block_untrusted_set(TRUE);
  // Decoder warnings would go to standard error between log lines; the
  // errors that matter reach the caller through the error buffer.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, ignoreLog, nullptr);
  initOk = true;
}

// The text libvips gathered for the failed call, on one line; fallback when
// it gave none.
std::string takeError(const char* fallback) {
  std::string e = vips_error_buffer();
  vips_error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  // Several lines (one per failing operation): keep them on one line.
  std::replace(e.begin(), e.end(), '\n', ';');
  if (e.empty()) e = fallback;
  return e;
}

std::unexpected<Error> decodeError(const std::string& why) {
  return fail(Sprintf("failed to decode image: %s", why));
}
std::unexpected<Error> encodeError(const std::string& why) {
  return fail(Sprintf("failed to encode image: %s", why));
}

}  // namespace

Size fitSize(Size in, int box) {
  int64_t w = in.width, h = in.height;
  if (w <= box && h <= box) return in;
  if (w > box) {
    h = std::max<int64_t>(1, h * box / w);
    w = box;
  }
  if (h > box) {
    w = std::max<int64_t>(1, w * box / h);
    h = box;
  }
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

Result<Bytes> makeThumbnail(const Bytes& data, std::string_view contentType) {
  return makeThumbnail(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), contentType);
}

Result<Bytes> makeThumbnail(std::string_view data, std::string_view contentType) {
  enum class Kind { Jpeg, Png, Gif } kind;
  if (contentType == "image/jpeg") {
    kind = Kind::Jpeg;
  } else if (contentType == "image/png") {
    kind = Kind::Png;
  } else if (contentType == "image/gif") {
    kind = Kind::Gif;
  } else {
    return fail("unsupported image format");
  }

  std::call_once(initOnce, initVips);
  if (!initOk) return decodeError(initError);
  if (data.empty()) return decodeError("empty image data");

  std::lock_guard lock(workMutex);
  vips_error_clear();

  // Loading only reads the header: pixels are decoded when the encoder at the
  // end pulls them, so the size checks below run before any decoding work.
  // Sequential access streams the picture top to bottom through the
  // pipeline; fail_on makes a truncated file an error.
  Img in;
  const void* buf = data.data();
  const size_t len = data.size();
  int rc = -1;
  switch (kind) {
    case Kind::Jpeg:
      rc = vips_jpegload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL,
                                "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Kind::Png:
      rc = vips_pngload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL,
                               "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Kind::Gif:
      rc = vips_gifload_buffer(const_cast<void*>(buf), len, in.out(), "access", VIPS_ACCESS_SEQUENTIAL,
                               "fail_on", VIPS_FAIL_ON_TRUNCATED, "n", 1, "page", 0, nullptr);
      break;
  }
  if (rc != 0) return decodeError(takeError("not a valid image file"));

  const int width = vips_image_get_width(in.p);
  const int height = vips_image_get_height(in.p);
  if (width <= 0 || height <= 0) return decodeError("image has no pixels");
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPixels) {
    return decodeError(Sprintf("image of %dx%d pixels is larger than %d pixels", width, height, kMaxPixels));
  }
  if (kind == Kind::Gif) {
    int pages = 1;
    if (vips_image_get_typeof(in.p, "n-pages") && vips_image_get_int(in.p, "n-pages", &pages) == 0 &&
        pages > kMaxGifPages) {
      return decodeError(Sprintf("GIF of %d frames has more than %d", pages, kMaxGifPages));
    }
  }

  // To 8-bit sRGB (16-bit and grey PNGs, CMYK JPEGs), keeping any alpha.
  Img cur;
  if (vips_colourspace(in.p, cur.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return decodeError(takeError("image conversion failed"));
  }
  if (vips_image_get_format(cur.p) != VIPS_FORMAT_UCHAR) {
    Img cast;
    if (vips_cast(cur.p, cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) {
      return decodeError(takeError("image conversion failed"));
    }
    std::swap(cur.p, cast.p);
  }

  // JPEG has no transparency: composite onto white before resampling, so
  // transparent pixels do not bleed dark fringes into the edges.
  if (vips_image_hasalpha(cur.p)) {
    double white[3] = {255, 255, 255};
    VipsArrayDouble* bg = vips_array_double_new(white, 3);
    Img flat;
    rc = vips_flatten(cur.p, flat.out(), "background", bg, "max_alpha", 255.0, nullptr);
    vips_area_unref(VIPS_AREA(bg));
    if (rc != 0) return decodeError(takeError("image conversion failed"));
    std::swap(cur.p, flat.p);
  }

  const Size target = fitSize(Size{width, height});
  if (target != Size{width, height}) {
    const double hscale = static_cast<double>(target.width) / width;
    const double vscale = static_cast<double>(target.height) / height;
    Img small;
    if (vips_resize(cur.p, small.out(), hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      return decodeError(takeError("image conversion failed"));
    }
    std::swap(cur.p, small.p);
    const Size got{vips_image_get_width(cur.p), vips_image_get_height(cur.p)};
    if (got != target) {
      return encodeError(Sprintf("resized to %dx%d instead of %dx%d", got.width, got.height, target.width,
                                 target.height));
    }
  }

  // Run the pipeline into memory: this is where the pixels are decoded, so
  // corrupt or truncated data fails here. Only the thumbnail is held.
  Img pixels;
  pixels.p = vips_image_new_memory();
  if (vips_image_write(cur.p, pixels.p) != 0) return decodeError(takeError("corrupt image data"));

  void* outBuf = nullptr;
  size_t outLen = 0;
  if (vips_jpegsave_buffer(pixels.p, &outBuf, &outLen, "Q", kJpegQuality, "strip", TRUE, "optimize_coding", TRUE,
                           nullptr) != 0) {
    return encodeError(takeError("JPEG encoder failed"));
  }
  Bytes out(static_cast<const uint8_t*>(outBuf), static_cast<const uint8_t*>(outBuf) + outLen);
  g_free(outBuf);
  return out;
}

}  // namespace hg::image
