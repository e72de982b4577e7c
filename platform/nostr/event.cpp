/*
 * Converts Nostr events between JSON text and the Event struct, and computes, signs and verifies
 * their ids. Parsing goes from parseEvent through eventFromJson to one reader per member type, and
 * the first bad member ends it with an error. Hashing, signing and verification share
 * canonicalSerialization, so a change to its bytes changes ids and makes existing signatures fail.
 * No state is kept between calls.
 */
#include "platform/nostr/event.h"

#include <limits>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"

namespace hg::nostr {

namespace {

const char* const kMembers[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

bool isMember(const std::string& k) {
  for (const char* m : kMembers)
    if (k == m) return true;
  return false;
}

// null reads as an empty string, the same as a missing member. name serves only the error text.
Result<std::string> readText(const json::Value& v, const char* name) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(Sprintf("event: %s is not a string", name));
  const auto& s = v.get_ref<const std::string&>();
  // eventFromJson can be called with a value that did not pass parseEvent's size check, so the
  // limit is applied to each string here too.
  if (s.size() > kMaxEventText) return fail(Sprintf("event: %s too long", name));
  return s;
}

Result<int64_t> readInteger(const json::Value& v, const char* name, int64_t lo, int64_t hi) {
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Compared while still unsigned: 9223372036854775808 would turn negative as an int64_t and
    // could then pass the range test below. hi must not be negative, or its own cast would give a
    // huge limit.
    if (u > static_cast<uint64_t>(hi)) return fail(Sprintf("event: %s out of range", name));
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_null()) {
    return 0;
  } else {
    return fail(Sprintf("event: %s is not an integer", name));
  }
  if (n < lo || n > hi) return fail(Sprintf("event: %s out of range", name));
  return n;
}

// The outer Result carries failure, the inner optional tells null from a list: null gives no
// value, while [] gives an empty vector.
Result<std::optional<std::vector<Tag>>> readTags(const json::Value& v) {
  if (v.is_null()) return std::optional<std::vector<Tag>>();
  if (!v.is_array()) return fail("event: tags is not an array");
  std::vector<Tag> tags;
  tags.reserve(v.size());
  // Counts across the tags of the whole event, not per tag, so many short tags reach the limit
  // just as one long tag does.
  std::size_t elements = 0;
  for (const auto& t : v) {
    if (!t.is_array()) return fail("event: a tag is not an array");
    Tag tag;
    tag.reserve(t.size());
    for (const auto& s : t) {
      if (!s.is_string()) return fail("event: a tag element is not a string");
      if (++elements > kMaxTagElements) return fail("event: too many tag elements");
      tag.push_back(s.get<std::string>());
    }
    tags.push_back(std::move(tag));
  }
  return std::optional<std::vector<Tag>>(std::move(tags));
}

// NIP-01's escaping for the id serialisation: only these seven characters
// are escaped; every other byte is written as it is.
void appendCanonicalString(std::string& out, std::string_view s) {
  // These bytes are hashed into the id, so a single character escaped differently would give
  // another id.
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += c;
    }
  }
  out += '"';
}

std::optional<codec::Bytes> hexOfSize(std::string_view hex, std::size_t bytes) {
  // The length is checked first because callers pass on bare data() pointers to keys and
  // signatures: 32 bytes need exactly 64 digits.
  if (hex.size() != bytes * 2) return std::nullopt;
  return codec::hexDecode(hex);
}

}  // namespace

// Missing members are no error and keep the defaults of Event: {"kind":1} gives an event of kind 1
// with empty texts and absent tags.
Result<Event> eventFromJson(const json::Value& v) {
  if (!v.is_object()) return fail("event: not a JSON object");
  Event e;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& m = it.value();
    if (k == "id") {
      auto r = readText(m, "id");
      if (!r) return fail(r.error());
      e.id = std::move(*r);
    } else if (k == "pubkey") {
      auto r = readText(m, "pubkey");
      if (!r) return fail(r.error());
      e.pubkey = std::move(*r);
    } else if (k == "created_at") {
      auto r = readInteger(m, "created_at", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!r) return fail(r.error());
      e.created_at = *r;
    } else if (k == "kind") {
      // The limits are those of int, so the cast below cannot change the value.
      auto r = readInteger(m, "kind", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      if (!r) return fail(r.error());
      e.kind = static_cast<int>(*r);
    } else if (k == "tags") {
      auto r = readTags(m);
      if (!r) return fail(r.error());
      e.tags = std::move(*r);
    } else if (k == "content") {
      auto r = readText(m, "content");
      if (!r) return fail(r.error());
      e.content = std::move(*r);
    } else if (k == "sig") {
      auto r = readText(m, "sig");
      if (!r) return fail(r.error());
      e.sig = std::move(*r);
    } else {
      e.extra[k] = m;
    }
  }
  return e;
}

Result<Event> parseEvent(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxEventText) return fail("event: text too long");
  auto v = json::parse(text, kMaxMembers);
  if (!v) return fail(v.error().text == json::kTooManyMembers ? std::string("event: too many members") : v.error().text);
  return eventFromJson(*v);
}

json::Value eventToJson(const Event& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["pubkey"] = e.pubkey;
  v["created_at"] = e.created_at;
  v["kind"] = e.kind;
  if (e.tags) {
    json::Value tags = json::Value::array();
    for (const auto& t : *e.tags) tags.push_back(t);
    v["tags"] = std::move(tags);
  } else {
    v["tags"] = nullptr;
  }
  v["content"] = e.content;
  v["sig"] = e.sig;
  // extra is a public member, so it may have been set to something other than an object, or hold a
  // standard name. Such names are skipped: a "kind" in extra does not replace e.kind.
  if (e.extra.is_object()) {
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it)
      if (!isMember(it.key())) v[it.key()] = it.value();
  }
  return v;
}

// Pubkey ab, time 5, kind 1, one tag t,x and content hi give [0,"ab",5,1,[["t","x"]],"hi"],
// without blanks. Absent tags and an empty list are both written as [], so they lead to the same
// id.
std::string canonicalSerialization(const Event& e) {
  std::string out;
  out.reserve(e.content.size() + 128);
  out += "[0,";
  appendCanonicalString(out, e.pubkey);
  out += ',';
  out += std::to_string(e.created_at);
  out += ',';
  out += std::to_string(e.kind);
  out += ",[";
  if (e.tags) {
    bool firstTag = true;
    for (const auto& t : *e.tags) {
      if (!firstTag) out += ',';
      firstTag = false;
      out += '[';
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (i) out += ',';
        appendCanonicalString(out, t[i]);
      }
      out += ']';
    }
  }
  out += "],";
  appendCanonicalString(out, e.content);
  out += ']';
  return out;
}

// Works from the other members and neither reads nor sets e.id.
std::string computeId(const Event& e) { return crypto::sha256Hex(canonicalSerialization(e)); }

Result<void> sign(Event& e, std::string_view privkeyHex) {
  auto sk = hexOfSize(privkeyHex, 32);
  if (!sk) return fail("sign: private key is not 64 hex digits");
  auto pk = crypto::xOnlyPublicKey(sk->data());
  if (!pk) return fail(pk.error());
  // Works on a copy that replaces e only at the end, so a failed signature leaves e as it was.
  Event signedEvent = e;
  // The pubkey is part of the hashed text, so it must be set before the id is computed. The
  // signature covers the 32 raw hash bytes, not their hex form.
  signedEvent.pubkey = codec::hexEncode(pk->data(), pk->size());
  auto id = crypto::sha256(canonicalSerialization(signedEvent));
  auto sig = crypto::schnorrSign(id.data(), sk->data());
  if (!sig) return fail(sig.error());
  signedEvent.id = codec::hexEncode(id.data(), id.size());
  signedEvent.sig = codec::hexEncode(sig->data(), sig->size());
  e = std::move(signedEvent);
  return {};
}

Result<bool> verifySignature(const Event& e) {
  auto pk = hexOfSize(e.pubkey, 32);
  if (!pk) return fail(Sprintf("event pubkey must be 64 hex digits, got %d characters", e.pubkey.size()));
  auto sig = hexOfSize(e.sig, 64);
  if (!sig) return fail(Sprintf("event signature must be 128 hex digits, got %d characters", e.sig.size()));
  // The hash is computed afresh from the members, so a changed content or tag makes the check give
  // false. The pubkey enters as the text it holds: the same key in upper-case digits gives a
  // different hash.
  auto id = crypto::sha256(canonicalSerialization(e));
  return crypto::schnorrVerify(sig->data(), id.data(), id.size(), pk->data());
}

// Prefix "e" matches a tag named "emoji" as well as "e", and the earliest match wins. The pointer
// leads into e.tags, so it holds only while e lives and its tags stay unchanged.
const Tag* findTag(const Event& e, std::string_view prefix) {
  if (!e.tags) return nullptr;
  for (const auto& t : *e.tags)
    if (!t.empty() && t[0].starts_with(prefix)) return &t;
  return nullptr;
}

// Derives the key by the same steps as sign(), so the result equals the pubkey that sign() would
// set.
Result<std::string> publicKeyHex(std::string_view privkeyHex) {
  auto sk = hexOfSize(privkeyHex, 32);
  if (!sk) return fail("private key is not 64 hex digits");
  auto pk = crypto::xOnlyPublicKey(sk->data());
  if (!pk) return fail(pk.error());
  return codec::hexEncode(pk->data(), pk->size());
}

}  // namespace hg::nostr
