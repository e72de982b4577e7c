#include "app/health.h"

#include "core/runtime.h"
#include "platform/base/format.h"

namespace hg {

void handleHealthz(http::ResponseWriter& w, const http::Request&) { http::httpError(w, "ok", 200); }

void handleReadyz(http::ResponseWriter& w, const http::Request&) {
  kv::Store* st = runtime().db;
  if (!st) {
    http::httpError(w, "store is not open", 503);
    return;
  }
  // The empty key is never a record's key: found or not, the store answered.
  auto r = st->get("");
  if (!r && !r.error().isNotFound()) {
    http::httpError(w, Sprintf("store read failed: %v", r.error()), 503);
    return;
  }
  http::httpError(w, "ok", 200);
}

}  // namespace hg
