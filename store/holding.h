// Holdings of a name and their PINs. Every store key has a generation: 0
// until the name is first given up; each new holder of a name that was held
// before, and each PIN rotation, takes the next one. A PIN belongs to one
// generation of one key:
//  - generation 0: ComputePIN, HMAC-SHA256 keyed with SECRET over the key
//    (the PIN every address has had from the start);
//  - generation n >= 1: HMAC-SHA256 keyed with HMAC-SHA256(SECRET,
//    "harrowgap pin generation <n>") over the key, 64 lower-case hex.
// Only the PIN of the key's current generation is accepted. The generation
// is stored in the same store as the records, under holdingKey(key) (a key
// that begins with a NUL byte, which no record's key does), as decimal
// text; it is never deleted and never goes down, so a name given up and
// taken again never gives a former holder's PIN back.
// Failures are the store's errors; a stored generation that is not a number
// fails every check of that key ("stored pin generation is not a number").
// Thread safety: any thread; changes of one key are serialised by the save
// locks (store/keylock.h) within a process and by conditional batches across
// instances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/kv/kv.h"

namespace hg {

// Where the generation of key is stored; whether a store key is such a place.
std::string holdingKey(std::string_view key);
bool isHoldingKey(std::string_view storeKey);

// The PIN of one generation of a store key.
std::string pinOfGeneration(std::string_view key, uint64_t generation, const Settings& s);

// A key as read: the record's bytes, the stored generation's text, and the
// generation whose PIN is current: the holder's while there is a record,
// otherwise the next holder's (one past the stored one, 0 if none).
struct Holding {
  std::string key;
  std::optional<std::string> record;
  std::optional<std::string> stored;
  uint64_t generation = 0;
  std::string pin;  // pinOfGeneration(key, generation)
};
Result<Holding> readHolding(kv::Store& st, std::string_view key, const Settings& s);

// Adds to batch what makes h's key hold value (nullopt: no record) at
// generation, only if the record and the generation are still as read; a
// change in between fails the batch with Conflict.
void writeHolding(kv::Batch& batch, const Holding& h, const std::optional<std::string>& value, uint64_t generation);

// Settles a failed write of writeHolding's ops: one whose outcome is
// unknown (its connection broke while committing) counts as done when the
// store now holds value under h's key at generation; any other failure, or
// a read-back that fails or finds something else, is the write's error.
Result<void> settleWrite(kv::Store& st, const Error& failed, const Holding& h, const std::optional<std::string>& value,
                         uint64_t generation);

// The PIN that is current for name@domain now.
Result<std::string> CurrentPIN(const Runtime& rt, std::string_view name, std::string_view domain);

// Gives name@domain a new PIN (the next generation) when providedPin is the
// current one; the old one is refused from then on. Failures: the store's
// not-found error when there is no record, "wrong pin", "name changed
// meanwhile, try again", the store's error.
Result<std::string> RotatePIN(const Runtime& rt, std::string_view name, std::string_view domain,
                              std::string_view providedPin);

// Deletes the record of name@domain and keeps its generation, so that the
// next holder's PIN is new; with a providedPin, only while that is the
// current PIN ("wrong pin" otherwise). No record: nothing to do, success.
Result<void> ReleaseName(const Runtime& rt, std::string_view name, std::string_view domain,
                         std::optional<std::string_view> providedPin = std::nullopt);

}  // namespace hg
