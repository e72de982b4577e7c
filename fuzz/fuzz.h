// Shared pieces of the fuzz targets. Each target is one file under targets/
// defining LLVMFuzzerTestOneInput; clang links it with libFuzzer (make fuzz),
// g++ links it with replay_main.cpp, which feeds it every file of the seed
// and regression folders (ctest fuzz_replay_<name>). A target aborts only on
// a broken invariant; a refused input is an ordinary outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/codec.h"

namespace hg::fuzz {

inline std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message: libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Input "hrp\n<bytes>": the bytes taken modulo 32 as 5-bit groups, encoded
// with a valid bech32 checksum, so mutations reach the decoder's fields
// rather than its checksum test. No "\n": the whole input is the hrp.
inline std::string withChecksum(std::string_view in) {
  std::size_t nl = in.find('\n');
  std::string hrp(in.substr(0, nl));
  std::vector<uint8_t> data5;
  if (nl != std::string_view::npos)
    for (char c : in.substr(nl + 1)) data5.push_back(static_cast<uint8_t>(c) & 31);
  return codec::bech32Encode(hrp, data5);
}

}  // namespace hg::fuzz
