// Test helpers (header-only, tests only): pictures made with libvips' own
// encoders, a hand-made PNG header, and decoding JPEG data with djpeg
// (libjpeg-turbo's command line tool) as an independent check.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hg::testing {

using PictureBytes = std::vector<uint8_t>;

struct OwnedVips {
  VipsImage* p = nullptr;
  ~OwnedVips() {
    if (p) g_object_unref(p);
  }
};

// A bands-channel picture of noise (so that compressed data has substance
// and truncation lands inside pixel data). pageHeight > 0 makes frames.
inline PictureBytes makePicture(const char* saver, int w, int h, int bands = 3, int pageHeight = 0) {
  if (VIPS_INIT("image_test") != 0) ADD_FAILURE() << "vips init";
  OwnedVips noise, u8, joined, out;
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
  PictureBytes b(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  return b;
}

// A fully transparent RGBA PNG.
inline PictureBytes transparentPng(int w, int h) {
  if (VIPS_INIT("image_test") != 0) ADD_FAILURE() << "vips init";
  OwnedVips black, rgba, tagged;
  EXPECT_EQ(vips_black(&black.p, w, h, "bands", 4, nullptr), 0);
  EXPECT_EQ(vips_cast(black.p, &rgba.p, VIPS_FORMAT_UCHAR, nullptr), 0);
  EXPECT_EQ(vips_copy(rgba.p, &tagged.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(tagged.p, &buf, &len, nullptr), 0);
  PictureBytes b(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  return b;
}

inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put32(PictureBytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline void chunk(PictureBytes& out, const char* type, const PictureBytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  PictureBytes td(type, type + 4);
  td.insert(td.end(), data.begin(), data.end());
  out.insert(out.end(), td.begin(), td.end());
  put32(out, crc32(td.data(), td.size()));
}

// A valid PNG header declaring w x h RGB pixels, with a token IDAT: a few
// dozen bytes that would decode to gigabytes.
inline PictureBytes pngHeaderOnly(uint32_t w, uint32_t h) {
  PictureBytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PictureBytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", PictureBytes{0x78, 0x9c, 0x63, 0x00, 0x00});
  chunk(out, "IEND", PictureBytes{});
  return out;
}

struct Decoded {
  int width = -1, height = -1;
  std::string magic;
  std::string pixels;
};

// Decodes JPEG data with djpeg (libjpeg-turbo's command line tool) to PNM.
inline Decoded djpeg(const PictureBytes& jpeg) {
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

// Writes data to path; false on failure.
inline bool writePicture(const std::string& path, const PictureBytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace hg::testing
