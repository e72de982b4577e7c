// The answers kept ready for the hot paths (store/readyanswers.h) of the
// store of the runtime passed: found by the name and domain asked, and
// kept once built. Without a record cache (Runtime::records) nothing is
// kept and every look-up misses.
// Thread safety: any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime.h"
#include "store/readyanswers.h"

namespace hg {

class RecordCache;

struct ReadyLookup {
  ReadyAnswers::Kind kind = ReadyAnswers::Kind::FirstStage;
  std::string key;  // getID(name, domain)
  ReadyAnswers::Lookup found;
  RecordCache* cache = nullptr;
};

// Look up before reading what the answer is built from: keeping it later
// is refused when a write came in between. Takes the answer that
// PrefetchReadyAnswer found on this thread for the same texts, if any.
ReadyLookup FindReadyAnswer(const Runtime& rt, ReadyAnswers::Kind kind, std::string_view name, std::string_view domain);
// body, shared; kept for the look-up's name and domain when it may be.
ReadyAnswers::Bytes KeepReadyAnswer(const ReadyLookup& lookup, std::string_view name, std::string_view domain,
                                    std::string body);

// For routes that stay on the io thread only when their answer is ready (a
// shared store, whose reads are network work): whether it is, holding a
// hit for the next FindReadyAnswer of this thread (the handler that runs
// next on it), so that the handler cannot miss where this found it.
bool PrefetchReadyAnswer(const Runtime& rt, ReadyAnswers::Kind kind, std::string_view name, std::string_view domain);

}  // namespace hg
