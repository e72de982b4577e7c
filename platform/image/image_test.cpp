/*
 * Checks the size rule against a table, then runs makeThumbnail on pictures built in memory and
 * looks at either the decoded thumbnail or the error text. Thumbnails are decoded by the separate
 * djpeg program, which must therefore be installed, so libvips does not vouch for its own output.
 */
#include "platform/image/image.h"

#include "platform/image/testing_pictures.h"

#include <gtest/gtest.h>

#include <string>

namespace hg::image {
namespace {

using namespace hg::testing;

// ---- tests -----------------------------------------------------------------

TEST(FitSize, Rule) {
  // Both steps of the rule show in 333x1000: the width goes to 160 and the height to 1000 * 160 /
  // 333 = 480, then the height goes to 160 and the width to 160 * 160 / 480 = 53. For 161x1 the
  // height would round down to 0 and is held at 1.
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
    // A pageHeight of 0 makes a single picture; otherwise h covers all frames stacked, so 200 with
    // pageHeight 100 is two frames.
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
  // Without this count, an empty decode would pass the loop below unnoticed.
  ASSERT_EQ(d.pixels.size(), 160u * 50u * 3u);
  for (unsigned char px : d.pixels) ASSERT_GE(px, 250);
}

TEST(Thumbnail, HugeDeclaredSizeRefusedBeforeDecoding) {
  // The area is 2,500,000,000, too large for a signed 32-bit int, so this also needs the 64-bit
  // product in makeThumbnail.
  Bytes png = pngHeaderOnly(50000, 50000);
  ASSERT_LT(png.size(), 100u);
  auto out = makeThumbnail(png, "image/png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "failed to decode image: image of 50000x50000 pixels is larger than 40000000 pixels");
  // Just within the limit by area is not refused by the check (it then
  // fails on the token pixel data instead).
  auto edge = makeThumbnail(pngHeaderOnly(8000, 5000), "image/png");
  // 8000 * 5000 is exactly kMaxPixels, and only a larger area is refused.
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().text.find("larger than"), std::string::npos) << edge.error().text;
}

TEST(Thumbnail, GifWithTooManyFramesRefused) {
  // Frames are 2 pixels high, so this total height gives kMaxGifPages + 1 of them.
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
    // Cuts halfway, just before the end, and after the first 20 bytes, so both header and pixel
    // failures must carry the decode prefix.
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
  // The type is compared exactly, so parameters, capitals and aliases are refused even though the
  // data is a good PNG.
  for (const char* t : {"image/webp", "image/png; charset=x", "IMAGE/PNG", "", "image/jpg"}) {
    auto out = makeThumbnail(png, t);
    ASSERT_FALSE(out) << t;
    EXPECT_EQ(out.error().text, "unsupported image format");
  }
}

}  // namespace
}  // namespace hg::image
