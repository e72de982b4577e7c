// User records: their stored JSON, key, PIN, and the read/list/delete
// operations. Records are written only by SaveName and the migration.
#include "store/db.h"

#include <openssl/crypto.h>

#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "store/fastdecode.h"
#include "store/holding.h"
#include "store/recordcache.h"

namespace hg {

namespace {

const char* jsonType(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "number";
  }
}

Result<void> readImage(const json::Value& obj, ImageRecord& img) {
  const json::Value* m = json::member(obj, "Image");
  if (!m || m->is_null()) return {};
  if (!m->is_object())
    return fail(Sprintf("json: cannot unmarshal %s into field Image of type ImageRecord", jsonType(*m)));
  if (auto r = json::readString(*m, "DataURI", img.DataURI); !r) return r;
  if (const json::Value* b = json::member(*m, "Bytes"); b && !b->is_null()) {
    if (!b->is_string())
      return fail(Sprintf("json: cannot unmarshal %s into field Image.Bytes of type []uint8", jsonType(*b)));
    auto bytes = codec::base64Decode(b->get_ref<const std::string&>());
    if (!bytes) return fail("illegal base64 data in field Image.Bytes");
    img.Bytes = std::move(*bytes);
  }
  if (auto r = json::readString(*m, "Ext", img.Ext); !r) return r;
  return {};
}

// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD.
std::string replaceInvalidUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c < 0x80) n = 1;
    else if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool good = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; good && k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(in[i + k]);
      good = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    }
    if (good) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Captures where and why a text is not JSON.
struct SyntaxProbe : nlohmann::json_sax<json::Value> {
  std::string what;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
    std::string full = ex.what();
    std::size_t colon = full.find(": ");
    what = Sprintf("at byte %d: %s", static_cast<long long>(pos), colon == std::string::npos ? full : full.substr(colon + 2));
    return false;
  }
};

// "stored record is not JSON" with the position and the reason, or the
// parser's own error (depth and size limits) when the probe finds none.
Error syntaxError(std::string_view text, const Error& parsed) {
  SyntaxProbe probe;
  (void)json::Value::sax_parse(text.begin(), text.end(), &probe);
  if (probe.what.empty()) return parsed;
  return Error{Error::Kind::Other, "stored record is not JSON " + probe.what};
}

Error notOpen() { return Error{Error::Kind::Other, "store is not open"}; }

}  // namespace

json::Value paramsToJson(const Params& p) {
  json::Value v = json::Value::object();
  v["name"] = p.Name;
  if (!p.Domain.empty()) v["domain"] = p.Domain;
  v["kind"] = p.Kind;
  v["host"] = p.Host;
  v["key"] = p.Key;
  v["pak"] = p.Pak;
  v["waki"] = p.Waki;
  v["nodeid"] = p.NodeId;
  v["rune"] = p.Rune;
  v["pin"] = p.Pin;
  v["minSendable"] = p.MinSendable;
  v["maxSendable"] = p.MaxSendable;
  v["npub"] = p.Npub;
  v["notifyzaps"] = p.NotifyZaps;
  v["notifycomments"] = p.NotifyZapComment;
  v["notifynonzaps"] = p.NotifyNonZap;
  json::Value img = json::Value::object();
  img["DataURI"] = p.Image.DataURI;
  if (p.Image.Bytes.empty())
    img["Bytes"] = nullptr;
  else
    img["Bytes"] = codec::base64Encode(p.Image.Bytes);
  img["Ext"] = p.Image.Ext;
  v["Image"] = std::move(img);
  return v;
}

std::string encodeParams(const Params& p) { return json::encode(paramsToJson(p)); }

namespace {

// Decodes every member of an object into p. strict: stop at the first
// member of the wrong type and return its error; otherwise skip it.
Result<void> readMembers(const json::Value& v, Params& p, bool strict) {
  struct S {
    const char* name;
    std::string Params::*field;
  };
  static const S strings[] = {
      {"name", &Params::Name},       {"domain", &Params::Domain},           {"kind", &Params::Kind},
      {"host", &Params::Host},       {"key", &Params::Key},                 {"pak", &Params::Pak},
      {"waki", &Params::Waki},       {"nodeid", &Params::NodeId},           {"rune", &Params::Rune},
      {"pin", &Params::Pin},         {"minSendable", &Params::MinSendable}, {"maxSendable", &Params::MaxSendable},
      {"npub", &Params::Npub},
  };
  struct B {
    const char* name;
    bool Params::*field;
  };
  static const B bools[] = {
      {"notifyzaps", &Params::NotifyZaps},
      {"notifycomments", &Params::NotifyZapComment},
      {"notifynonzaps", &Params::NotifyNonZap},
  };
  auto keep = [strict](Result<void> r) { return strict ? r : Result<void>{}; };
  for (const S& f : strings)
    if (auto r = keep(json::readString(v, f.name, p.*f.field)); !r) return r;
  for (const B& f : bools)
    if (auto r = keep(json::readBool(v, f.name, p.*f.field)); !r) return r;
  ImageRecord img;
  if (auto r = readImage(v, img); !r) {
    if (strict) return r;
  } else {
    p.Image = std::move(img);
  }
  return {};
}

}  // namespace

Result<Params> paramsFromJson(const json::Value& v) {
  Params p;
  if (v.is_null()) return p;  // "null" decodes to an empty record
  if (!v.is_object()) return fail(Sprintf("json: cannot unmarshal %s into value of type Params", jsonType(v)));
  if (auto r = readMembers(v, p, true); !r) return fail(r.error());
  return p;
}

Params paramsFromJsonLenient(const json::Value& v) {
  Params p;
  if (v.is_object()) (void)readMembers(v, p, false);
  return p;
}

bool pinEquals(std::string_view provided, std::string_view pin) {
  return provided.size() == pin.size() && CRYPTO_memcmp(provided.data(), pin.data(), pin.size()) == 0;
}

Result<Params> decodeParams(std::string_view text) {
  // Stored text that is not UTF-8 (older stores, other writers) reads as
  // U+FFFD in place of each bad byte, as the encoder writes it, rather
  // than making the whole record unreadable.
  std::string repaired;
  if (!text::validUtf8(text)) {
    repaired = replaceInvalidUtf8(text);
    text = repaired;
  }
  // What this server wrote decodes without a value tree; anything else
  // (older or hand-made records) goes through the general reader.
  if (auto p = decodeStoredParams(text)) return std::move(*p);
  auto v = json::parse(text);
  if (!v) return fail(syntaxError(text, v.error()));
  return paramsFromJson(*v);
}

namespace {
// Lower-cases in place when s is ASCII (the common case: one allocation for
// the whole key); anything else goes through the full Unicode lower-casing.
std::string lowered(std::string s) {
  for (unsigned char c : s)
    if (c >= 0x80) return text::toLower(s);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

std::string getID(std::string_view name, std::string_view domain, const Settings& s) {
  if (s.GlobalUsers) return lowered(std::string(name));
  std::string key;
  key.reserve(name.size() + 1 + domain.size());
  key.append(name);
  key += '@';
  key.append(domain);
  return lowered(std::move(key));
}

std::string ComputePIN(std::string_view name, std::string_view domain, const Settings& s) {
  crypto::Hash32 mac = crypto::hmacSha256(s.Secret, getID(name, domain, s));
  return codec::hexEncode(mac.data(), mac.size());
}

Result<std::shared_ptr<const Params>> GetRecord(const Runtime& rt, std::string_view name, std::string_view domain) {
  kv::Store* st = rt.db;
  if (!st) return fail(notOpen());
  const std::string key = getID(name, domain, rt.s);
  if (rt.records) return rt.records->record(key);
  auto raw = st->get(key);
  if (!raw) return fail(raw.error());
  auto p = decodeParams(*raw);
  if (!p) return fail(p.error());
  return std::make_shared<const Params>(std::move(*p));
}

Result<Params> GetName(const Runtime& rt, std::string_view name, std::string_view domain) {
  auto rec = GetRecord(rt, name, domain);
  if (!rec) return fail(rec.error());
  Params p = **rec;
  p.Name = std::string(name);
  p.Domain = std::string(domain);
  return p;
}

Result<void> DeleteName(const Runtime& rt, std::string_view name, std::string_view domain) {
  return ReleaseName(rt, name, domain);
}

Result<std::vector<Params>> GetAllUsers(const Runtime& rt, std::string_view domain,
                                        std::vector<std::string>* storedDomains) {
  kv::Store* st = rt.db;
  if (!st) return fail(notOpen());
  std::unique_ptr<kv::Iterator> it = st->iterate();  // released on every return
  std::vector<Params> out;
  std::vector<std::string> stored;
  for (it->seekToFirst(); it->valid(); it->next()) {
    if (isHoldingKey(it->key())) continue;  // a PIN generation, not a record
    auto p = decodeParams(it->value());
    if (!p) return fail(p.error());
    stored.push_back(std::move(p->Domain));
    p->Domain = std::string(domain);
    out.push_back(std::move(*p));
  }
  if (auto r = it->status(); !r) return fail(r.error());
  if (storedDomains) *storedDomains = std::move(stored);
  return out;
}

}  // namespace hg
