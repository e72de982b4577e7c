// Test fixture shared by the publishing and direct-message tests (tests
// only): the server key and relay list set for one test, short publishing
// pauses, and every log line captured; all restored when it ends.
// Thread safety: one object at a time, on the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "platform/log/log.h"
#include "zaps/publish.h"

namespace hg::zapstest {

inline const std::string kServerSk = "6b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";

// Server key kServerSk, configured relays, short pauses and a captured log for one test.
struct Env {
  explicit Env(std::vector<std::string> relays)
      : scope([&](Runtime& rt) {
          using namespace std::chrono_literals;
          rt.nostrPrivkeyHex = kServerSk;
          rt.s.Relays = std::move(relays);
          rt.publishTiming = {5000ms, 5000ms, 10ms};
        }) {
    log.setSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Env() { log.setSink(nullptr); }
  // How many captured lines contain text.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  ScopedRuntime scope;
  std::vector<std::string> lines;
};

}  // namespace hg::zapstest
