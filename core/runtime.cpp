#include "core/runtime.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/nodestructor.h"

namespace hg {

namespace detail {

std::atomic<const Runtime*> currentRuntime{nullptr};

const Runtime& initialRuntime() {
  static const NoDestructor<Runtime> initial;  // never freed: read until the process ends
  return *initial;
}

}  // namespace detail

namespace {

// Every runtime ever installed stays alive (and reachable) until the
// process ends: a thread may still hold a reference to one replaced since.
// Installs are rare (once at start-up; tests per override).
const Runtime* keep(Runtime rt) {
  rt.domains = getDomains(rt.s.Domain);
  static NoDestructor<std::mutex> mutex;
  static NoDestructor<std::vector<std::unique_ptr<const Runtime>>> kept;
  std::lock_guard lock(*mutex);
  kept->push_back(std::make_unique<const Runtime>(std::move(rt)));
  return kept->back().get();
}

void install(const Runtime* rt) { detail::currentRuntime.store(rt, std::memory_order_release); }

}  // namespace

void installRuntime(Runtime rt) { install(keep(std::move(rt))); }

ScopedRuntime::ScopedRuntime(const std::function<void(Runtime&)>& change) : replaced_(&runtime()) { edit(change); }

ScopedRuntime::~ScopedRuntime() { install(replaced_); }

void ScopedRuntime::edit(const std::function<void(Runtime&)>& change) {
  Runtime copy = runtime();
  if (change) change(copy);
  install(keep(std::move(copy)));
}

void ScopedRuntime::editSettings(const std::function<void(Settings&)>& change) {
  edit([&](Runtime& rt) { change(rt.s); });
}

}  // namespace hg
