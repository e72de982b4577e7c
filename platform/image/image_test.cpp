#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace hg::image {
namespace {

// ---- input pictures, made with libvips' own encoders ----------------------

struct Owned {
  VipsImage* p = nullptr;
  ~Owned() {
    if (p) g_object_unref(p);
  }
};

// A bands-channel picture of noise (so that compressed data has substance
// and truncation lands inside pixel data). pageHeight > 0 makes frames.
Bytes makePicture(const char* saver, int w, int h, int bands = 3, int pageHeight = 0) {
  if (VIPS_INIT("image_test") != 0) ADD_FAILURE() << "vips init";
  Owned noise, u8, joined, out;
  EXPECT_EQ(vips_gaussnoise(&noise.p, w, h, "mean", 128.0, "sigma", 60.0, nullptr), 0);
  EXPECT_EQ(vips_cast(noise.p, &u8.p, VIPS_FORMAT_UCHAR, nullptr), 0);
  VipsImage* img = u8.p;
  if (bands > 1) {
    VipsImage* parts[4] = {u8.p, u8.p, u8.p, u8.p};
    EXPECT_EQ(vips_bandjoin(parts, &joined.p, bands, nullptr), 0);
    img = joined.p;
    // Band-joined grey is still tagged B_W; say what the bands are.
    EXPECT_EQ(vips_copy(img, &out.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    img = out.p;
  }
  if (pageHeight > 0) vips_image_set_int(img, "page-height", pageHeight);
  void* buf = nullptr;
  size_t len = 0;
  int rc = -1;
  if (std::string(saver) == "png") rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
  if (std::string(saver) == "jpeg") rc = vips_jpegsave_buffer(img, &buf, &len, nullptr);
  if (std::string(saver) == "gif") rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  Bytes b(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  return b;
}

// A fully transparent RGBA PNG.
Bytes transparentPng(int w, int h) {
  if (VIPS_INIT("image_test") != 0) ADD_FAILURE() << "vips init";
  Owned black, rgba, tagged;
  EXPECT_EQ(vips_black(&black.p, w, h, "bands", 4, nullptr), 0);
  EXPECT_EQ(vips_cast(black.p, &rgba.p, VIPS_FORMAT_UCHAR, nullptr), 0);
  EXPECT_EQ(vips_copy(rgba.p, &tagged.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(tagged.p, &buf, &len, nullptr), 0);
  Bytes b(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  return b;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  Bytes td(type, type + 4);
  td.insert(td.end(), data.begin(), data.end());
  out.insert(out.end(), td.begin(), td.end());
  put32(out, crc32(td.data(), td.size()));
}

// A valid PNG header declaring w x h RGB pixels, with a token IDAT: a few
// dozen bytes that would decode to gigabytes.
Bytes pngHeaderOnly(uint32_t w, uint32_t h) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", Bytes{0x78, 0x9c, 0x63, 0x00, 0x00});
  chunk(out, "IEND", Bytes{});
  return out;
}

// ---- checking the output with an independent decoder -----------------------

struct Decoded {
  int width = -1, height = -1;
  std::string magic;
  std::string pixels;
};

// Decodes JPEG data with djpeg (libjpeg-turbo's command line tool) to PNM.
Decoded djpeg(const Bytes& jpeg) {
  char path[] = "/tmp/image_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
  close(fd);
  std::string cmd = std::string("djpeg -pnm ") + path + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string pnm;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) pnm.append(buf, n);
  pclose(f);
  unlink(path);
  Decoded d;
  int maxval = 0, used = 0;
  char magic[3] = {0};
  if (std::sscanf(pnm.c_str(), "%2s %d %d %d%n", magic, &d.width, &d.height, &maxval, &used) == 4) {
    d.magic = magic;
    d.pixels = pnm.substr(used + 1);
  }
  return d;
}

// ---- tests -----------------------------------------------------------------

TEST(FitSize, Rule) {
  struct Case {
    Size in, want;
  } cases[] = {
      {{1000, 500}, {160, 80}},   {{100, 100}, {100, 100}}, {{333, 1000}, {53, 160}},
      {{160, 160}, {160, 160}},   {{161, 1}, {160, 1}},     {{1, 100000}, {1, 160}},
      {{40000000, 1}, {160, 1}}, {{200, 300}, {106, 160}}, {{161, 161}, {160, 160}},
      {{170, 10}, {160, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitSize(c.in), c.want) << c.in.width << "x" << c.in.height;
  }
}

TEST(Thumbnail, SizesCheckedWithDjpeg) {
  struct Case {
    const char* saver;
    const char* type;
    int w, h, bands, pageHeight;
    int wantW, wantH;
  } cases[] = {
      {"png", "image/png", 1000, 500, 3, 0, 160, 80},
      {"gif", "image/gif", 100, 100, 3, 0, 100, 100},
      {"png", "image/png", 333, 1000, 3, 0, 53, 160},
      {"jpeg", "image/jpeg", 1200, 900, 3, 0, 160, 120},
      {"png", "image/png", 300, 300, 1, 0, 160, 160},      // grey
      {"png", "image/png", 401, 203, 4, 0, 160, 80},       // with alpha
      {"gif", "image/gif", 100, 200, 3, 100, 100, 100},    // two frames: the first only
      {"png", "image/png", 2000, 7, 3, 0, 160, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes in = makePicture(c.saver, c.w, c.h, c.bands, c.pageHeight);
    auto out = makeThumbnail(in, c.type);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_GE(out->size(), 3u);
    EXPECT_EQ((*out)[0], 0xff);
    EXPECT_EQ((*out)[1], 0xd8);
    Decoded d = djpeg(*out);
    EXPECT_EQ(d.magic, "P6");  // always colour
    EXPECT_EQ(d.width, c.wantW);
    EXPECT_EQ(d.height, c.wantH);
  }
}

TEST(Thumbnail, TransparencyBecomesWhite) {
  auto out = makeThumbnail(transparentPng(320, 100), "image/png");
  ASSERT_TRUE(out) << out.error().text;
  Decoded d = djpeg(*out);
  ASSERT_EQ(d.width, 160);
  ASSERT_EQ(d.height, 50);
  ASSERT_EQ(d.pixels.size(), 160u * 50u * 3u);
  for (unsigned char px : d.pixels) ASSERT_GE(px, 250);
}

TEST(Thumbnail, HugeDeclaredSizeRefusedBeforeDecoding) {
  Bytes png = pngHeaderOnly(50000, 50000);
  ASSERT_LT(png.size(), 100u);
  auto out = makeThumbnail(png, "image/png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "failed to decode image: image of 50000x50000 pixels is larger than 40000000 pixels");
  // Just within the limit by area is not refused by the check (it then
  // fails on the token pixel data instead).
  auto edge = makeThumbnail(pngHeaderOnly(8000, 5000), "image/png");
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().text.find("larger than"), std::string::npos) << edge.error().text;
}

TEST(Thumbnail, GifWithTooManyFramesRefused) {
  Bytes gif = makePicture("gif", 2, 2 * (kMaxGifPages + 1), 3, 2);
  auto out = makeThumbnail(gif, "image/gif");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "failed to decode image: GIF of 1001 frames has more than 1000");
}

TEST(Thumbnail, BrokenDataRefused) {
  struct Case {
    const char* saver;
    const char* type;
  } cases[] = {{"png", "image/png"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes full = makePicture(c.saver, 400, 300);
    for (size_t keep : {full.size() / 2, full.size() - 40, size_t{20}}) {
      Bytes cut(full.begin(), full.begin() + keep);
      auto out = makeThumbnail(cut, c.type);
      ASSERT_FALSE(out) << "kept " << keep << " of " << full.size();
      EXPECT_EQ(out.error().text.rfind("failed to decode image: ", 0), 0u) << out.error().text;
    }
    // The right bytes under another type's decoder.
    auto wrong = makeThumbnail(full, std::string(c.type) == "image/png" ? "image/jpeg" : "image/png");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text.rfind("failed to decode image: ", 0), 0u) << wrong.error().text;
  }
  auto empty = makeThumbnail(Bytes{}, "image/png");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text.rfind("failed to decode image: ", 0), 0u);
}

TEST(Thumbnail, OnlyThreeTypes) {
  Bytes png = makePicture("png", 10, 10);
  for (const char* t : {"image/webp", "image/png; charset=x", "IMAGE/PNG", "", "image/jpg"}) {
    auto out = makeThumbnail(png, t);
    ASSERT_FALSE(out) << t;
    EXPECT_EQ(out.error().text, "unsupported image format");
  }
}

}  // namespace
}  // namespace hg::image
