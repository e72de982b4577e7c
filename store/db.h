// User records and the store. Every other subsystem reads and removes
// records only through this header, on the store of the runtime context
// (Runtime::db, core/runtime.h, passed by the caller); records are written only by SaveName
// (store/savename.h) and the start-up migration (store/migrate.h).
// Thread safety: all functions may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/codec/codec.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"

namespace hg {

struct ImageRecord {
  std::string DataURI;
  codec::Bytes Bytes;  // empty: absent (written as null)
  std::string Ext;
};

// One registered address. Field order is the stored JSON's member order.
struct Params {
  std::string Name;
  std::string Domain;  // "domain" is left out of the JSON when empty
  std::string Kind;
  std::string Host;
  std::string Key;
  std::string Pak;
  std::string Waki;
  std::string NodeId;
  std::string Rune;
  std::string Pin;
  std::string MinSendable;
  std::string MaxSendable;
  std::string Npub;
  bool NotifyZaps = false;
  bool NotifyZapComment = false;
  bool NotifyNonZap = false;
  ImageRecord Image;
};

// The stored JSON of a record, to the byte (HTML-safe escaping, members in
// field order, "domain" left out when empty, "Bytes" null when empty).
std::string encodeParams(const Params& p);
json::Value paramsToJson(const Params& p);
// Decodes into a fresh record: names matched ignoring case, unknown members
// ignored, absent members empty. Not JSON / wrong member type: the decoder's error.
Result<Params> decodeParams(std::string_view text);
Result<Params> paramsFromJson(const json::Value& v);
// Best effort: every member that decodes is kept, a member of the wrong type
// stays empty, and anything but an object gives an empty record.
Params paramsFromJsonLenient(const json::Value& v);

// The store key: lower-cased "name@domain", or the lower-cased name alone
// when GLOBAL_USERS is on.
std::string getID(std::string_view name, std::string_view domain, const Settings& s);
// HMAC-SHA256 keyed with SECRET over getID(name, domain), 64 lower-case hex.
std::string ComputePIN(std::string_view name, std::string_view domain, const Settings& s);

// Whether a provided PIN is pin; constant-time for equal lengths (a PIN's
// length is no secret).
bool pinEquals(std::string_view provided, std::string_view pin);

// The record stored under getID(name, domain), shared and read-only, with
// Name and Domain as stored. Errors as GetName. For read paths that need no
// copy; served from the record cache when rt has one (store/recordcache.h).
Result<std::shared_ptr<const Params>> GetRecord(const Runtime& rt, std::string_view name, std::string_view domain);
// The record of name@domain with Name and Domain set to the arguments as
// passed. No record: an Error with isNotFound(). Undecodable: decoder's error.
Result<Params> GetName(const Runtime& rt, std::string_view name, std::string_view domain);
// Deletes synchronously; deleting an absent name succeeds. The name's PIN
// generation stays (store/holding.h): its next holder gets a new PIN.
Result<void> DeleteName(const Runtime& rt, std::string_view name, std::string_view domain);
// Every record in key order, each with Domain set to domain (PIN
// generations, stored beside the records, are no records). Any read or
// decode failure: that error and no list. When storedDomains is given it
// receives, index for index, the "domain" each record was stored with.
Result<std::vector<Params>> GetAllUsers(const Runtime& rt, std::string_view domain,
                                        std::vector<std::string>* storedDomains = nullptr);

}  // namespace hg
