/*
 * Guesses a media type from the leading bytes of some content. The entry point compares them with
 * a fixed sequence of signatures and returns at the first match, so a test's place in the sequence
 * is its priority. Markup tests look past leading whitespace, while the binary formats must match
 * from byte 0. If no signature fits, a scan for control bytes chooses between plain text and a
 * generic binary type, so there is always an answer, even for empty input.
 */
#include "platform/http/sniff.h"

#include <cstdint>
#include <string>

namespace hg::http {

namespace {

using namespace std::string_view_literals;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A case-insensitive HTML tag opening, followed by a blank or ">".
bool htmlSig(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop; a tag that ends exactly at the end of
  // the data does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i], d = data[i];
    // Clearing bit 0x20 folds lower case to upper, so 'h' (0x68) becomes 'H' (0x48). Only letters
    // in the tag trigger this, so tags must be written in upper case.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  return isTT(data[tag.size()]);
}

// The mask is applied to the data but not to the pattern, so a pattern byte must be zero wherever
// its mask byte is zero. The mask must be at least as long as the pattern.
bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::uint32_t boxSize = (std::uint32_t(u(0)) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The whole box must lie within the data, which the caller has already cut to 512 bytes. The
  // multiple of 4 also keeps each brand read below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24, the brands checked are at offsets 8, 16 and 20.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

constexpr Exact kExact1[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

// The sv suffix keeps the length of signatures containing zero bytes; a plain C string would end
// at the first one.
constexpr Exact kFontsArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::size_t ws = 0;
  while (ws < data.size() && isWS(data[ws])) ++ws;
  std::string_view trimmed = data.substr(ws);

  // The required terminator stops "<B" from matching "<BODY", so the order of tags does not
  // matter.
  static constexpr std::string_view tags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",   "<!--"};
  for (auto t : tags)
    if (htmlSig(trimmed, t)) return kHtml;
  if (masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  for (auto& e : kExact1)
    if (data.starts_with(e.sig)) return e.type;

  // The zero-masked tail bytes match anything but must exist, so a byte order mark counts only
  // when the data has at least four bytes.
  if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

  for (auto& e : kImages)
    if (data.starts_with(e.sig)) return e.type;
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  if (masked(data, "\xFF\xFF\xFF\xFF"sv, ".snd"sv)) return "audio/basic";
  // The literal is split because a hex escape would otherwise take in the following 'A' as another
  // digit.
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv))
    return "audio/aiff";
  if (masked(data, "\xFF\xFF\xFF"sv, "ID3"sv)) return "audio/mpeg";
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv)) return "application/ogg";
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv))
    return "video/avi";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv))
    return "audio/wave";
  if (mp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  {
    // Embedded OpenType: 34 arbitrary bytes, then "LP".
    std::string mask(34, '\0'), pat(34, '\0');
    // The mask ignores offsets 0 to 33 and compares 34 and 35, so at least 36 bytes are needed.
    mask += "\xFF\xFF";
    pat += "LP";
    if (masked(data, mask, pat)) return "application/vnd.ms-fontobject";
  }
  for (auto& e : kFontsArchives)
    if (data.starts_with(e.sig)) return e.type;

  // Tab, line feed, form feed, carriage return and escape (0x1B) are accepted as text, as are all
  // bytes from 0x20 up.
  for (unsigned char b : trimmed) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace hg::http
