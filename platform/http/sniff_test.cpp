/*
 * Runs short byte strings through detectContentType and compares the returned type text exactly,
 * charset suffix included.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace hg::http {
namespace {

using namespace std::string_literals;

TEST(Sniff, Table) {
  struct Case {
    // A row with a NUL byte needs the s suffix, because a plain literal converts to std::string
    // only up to its first NUL. Without it the ico data would arrive empty and be reported as
    // text.
    std::string name, data, want;
  };
  // Some literals are split because a \x escape takes every hex digit that follows: "\x00asm"
  // would start with the single byte 0x0a. In the last row the 512 letters fill offsets 0 to 511,
  // so the \x01 at offset 512 is the first byte not looked at.
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"json", "{\"status\":\"OK\",\"pr\":\"lnbc1\"}", "text/plain; charset=utf-8"},
      {"html doctype", "  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag case", "<HtMl>", "text/html; charset=utf-8"},
      {"html needs terminator", "<htmlx", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM....", "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
      {"woff2", "wOF2....", "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"wasm", "\x00" "asm\x01"s, "application/wasm"},
      {"binary", "ab\x01"s, "application/octet-stream"},
      {"binary after 512 bytes ignored", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the name tells which rows failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace hg::http
