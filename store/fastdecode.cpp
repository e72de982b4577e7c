/*
 * Decodes a stored record in one pass over its text, without a value tree. decodeStoredParams asks
 * a Reader for the exact literal before each member and then for its value, in the order the
 * encoder writes them. The first mismatch gives nullopt, which drops the half-filled record and
 * leaves the text to the general decoder.
 */
#include "store/fastdecode.h"

#include "platform/codec/codec.h"

namespace hg {
namespace {

// Cursor over the text; i_ never passes its end. A failed str may leave the cursor moved and out
// partly filled, so the caller must give up then.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  // Moves only on a match, which lets callers try an optional literal and go on from the same
  // place.
  bool lit(std::string_view l) {
    if (t_.substr(i_, l.size()) != l) return false;
    i_ += l.size();
    return true;
  }
  bool peek(std::string_view l) const { return t_.substr(i_, l.size()) == l; }
  bool done() const { return i_ == t_.size(); }

  // A JSON string of ASCII text; escapes of code points below U+0080 only
  // (the encoder writes "<", ">", "&" and control characters that way).
  bool str(std::string& out) {
    if (!lit("\"")) return false;
    std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\') {
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20 || c >= 0x80) return false;
      ++i_;
    }
    // Copies the run before the first quote or backslash in one go; the loop below handles the
    // rest byte by byte.
    out.assign(t_.substr(start, i_ - start));
    while (i_ < t_.size()) {
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) return false;
      char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > t_.size()) return false;
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = codec::hexDigitValue(t_[i_ + k]);
            if (d < 0) return false;
            v = v * 16 + d;
          }
          if (v >= 0x80) return false;
          out += static_cast<char>(v);
          i_ += 4;
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  bool boolean(bool& out) {
    if (lit("true")) out = true;
    else if (lit("false")) out = false;
    else return false;
    return true;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<Params> decodeStoredParams(std::string_view text) {
  Reader r(text);
  Params p;
  if (!r.lit("{\"name\":") || !r.str(p.Name)) return std::nullopt;
  // The only optional member: without its lead the cursor stays put and Domain stays empty.
  if (r.lit(",\"domain\":") && !r.str(p.Domain)) return std::nullopt;
  struct Member {
    std::string_view lead;
    std::string Params::*field;
  };
  // Must keep the encoder's order; a member out of place would send its records to the general
  // decoder.
  static const Member members[] = {
      {",\"kind\":", &Params::Kind},       {",\"host\":", &Params::Host},
      {",\"key\":", &Params::Key},         {",\"pak\":", &Params::Pak},
      {",\"waki\":", &Params::Waki},       {",\"nodeid\":", &Params::NodeId},
      {",\"rune\":", &Params::Rune},       {",\"pin\":", &Params::Pin},
      {",\"minSendable\":", &Params::MinSendable}, {",\"maxSendable\":", &Params::MaxSendable},
      {",\"npub\":", &Params::Npub},
  };
  for (const Member& m : members)
    if (!r.lit(m.lead) || !r.str(p.*m.field)) return std::nullopt;
  if (!r.lit(",\"notifyzaps\":") || !r.boolean(p.NotifyZaps)) return std::nullopt;
  if (!r.lit(",\"notifycomments\":") || !r.boolean(p.NotifyZapComment)) return std::nullopt;
  if (!r.lit(",\"notifynonzaps\":") || !r.boolean(p.NotifyNonZap)) return std::nullopt;
  if (!r.lit(",\"Image\":{\"DataURI\":") || !r.str(p.Image.DataURI)) return std::nullopt;
  if (!r.lit(",\"Bytes\":")) return std::nullopt;
  // null leaves Bytes empty; otherwise the cursor still stands at the opening quote of the Base64
  // text.
  if (!r.lit("null")) {
    std::string b64;
    if (!r.str(b64)) return std::nullopt;
    auto bytes = codec::base64Decode(b64);
    if (!bytes) return std::nullopt;
    p.Image.Bytes = std::move(*bytes);
  }
  // "}}" closes the image and the record; done() then refuses anything after them, even a space.
  if (!r.lit(",\"Ext\":") || !r.str(p.Image.Ext) || !r.lit("}}") || !r.done()) return std::nullopt;
  return p;
}

}  // namespace hg
