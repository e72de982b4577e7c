// NIP-01 events: parsing that keeps unknown members, the canonical id,
// BIP-340 signing and verification, and tag look-up.
// Thread safety: values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hg::nostr {

// Limits on what is read from outside: the text of one event (and any one
// string in it), and the number of tag elements of one event.
inline constexpr std::size_t kMaxEventText = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxTagElements = 100000;
// Limit on the object members (all objects together) of one event's or one
// relay message's JSON text, checked by json::parse before it reads. The
// JSON reader inserts each member of an object in time that grows with the
// members already there, so a text of a few MiB made only of members would
// hold its thread for minutes.
inline constexpr std::size_t kMaxMembers = 1000;

using Tag = std::vector<std::string>;

struct Event {
  std::string id;
  std::string pubkey;
  int64_t created_at = 0;
  int kind = 0;
  // Absent tags ("tags": null, the empty event) differ from an empty list.
  std::optional<std::vector<Tag>> tags;
  std::string content;
  std::string sig;
  // Members beyond the seven, in a stable order (as received).
  json::Value extra = json::Value::object();
};

// Parses one event from JSON. Members of the wrong type, tags that are not
// lists of texts, and texts beyond the limits above (kMaxMembers included)
// fail.
Result<Event> parseEvent(std::string_view text);
Result<Event> eventFromJson(const json::Value& v);

// The event as a JSON value: id, pubkey, created_at, kind, tags, content,
// sig, then the extra members. tags absent is written as null.
json::Value eventToJson(const Event& e);

// The NIP-01 canonical serialisation [0,pubkey,created_at,kind,tags,content]
// with NIP-01's own escaping, and its SHA-256 as 64 lower-case hex.
std::string canonicalSerialization(const Event& e);
std::string computeId(const Event& e);

// Sets pubkey, id and sig from a 64-hex-digit private key (fresh auxiliary
// randomness). A key that is not valid hex or not a valid key fails and
// leaves the event unchanged.
Result<void> sign(Event& e, std::string_view privkeyHex);

// Checks the signature over the canonical id (the "id" member itself is not
// compared). Malformed pubkey/sig hex is an error; a well-formed signature
// that does not verify gives false.
Result<bool> verifySignature(const Event& e);

// The first tag with at least one element whose name starts with prefix.
const Tag* findTag(const Event& e, std::string_view prefix);

// x-only public key (64 hex) of a private key in hex; fails on bad hex/key.
Result<std::string> publicKeyHex(std::string_view privkeyHex);

}  // namespace hg::nostr
