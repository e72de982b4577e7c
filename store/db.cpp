// User records: their stored JSON, key, PIN, and the read/list/delete
// operations. Records are written only by SaveName and the migration.
#include "store/db.h"

#include <openssl/crypto.h>

#include "core/settings.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"

namespace hg {

kv::Store* db = nullptr;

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

kv::Store* store() { return db; }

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
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return paramsFromJson(*v);
}

std::string getID(std::string_view name, std::string_view domain) {
  if (s.GlobalUsers) return text::toLower(name);
  return text::toLower(Sprintf("%s@%s", name, domain));
}

std::string ComputePIN(std::string_view name, std::string_view domain) {
  crypto::Hash32 mac = crypto::hmacSha256(s.Secret, getID(name, domain));
  return codec::hexEncode(mac.data(), mac.size());
}

Result<Params> GetName(std::string_view name, std::string_view domain) {
  kv::Store* st = store();
  if (!st) return fail(notOpen());
  auto raw = st->get(getID(name, domain));
  if (!raw) return fail(raw.error());
  auto p = decodeParams(*raw);
  if (!p) return p;
  p->Name = std::string(name);
  p->Domain = std::string(domain);
  return p;
}

Result<void> DeleteName(std::string_view name, std::string_view domain) {
  kv::Store* st = store();
  if (!st) return fail(notOpen());
  return st->del(getID(name, domain));
}

Result<std::vector<Params>> GetAllUsers(std::string_view domain, std::vector<std::string>* storedDomains) {
  kv::Store* st = store();
  if (!st) return fail(notOpen());
  std::unique_ptr<kv::Iterator> it = st->iterate();  // released on every return
  std::vector<Params> out;
  std::vector<std::string> stored;
  for (it->seekToFirst(); it->valid(); it->next()) {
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
