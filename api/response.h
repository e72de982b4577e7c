// The JSON envelope of the account API, {"ok", "message", "data"}, and the
// two writers every account route and the registration form answer with.
// Bodies are compact JSON with HTML-safe escaping; errors carry "data" null
// and no line end, successes end in one line feed. Both set Content-Type
// "application/json".
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/http/message.h"
#include "platform/json/json.h"

namespace hg {

struct Response {
  bool Ok = false;
  std::string Message;
  json::Value Data;  // null when there is none
};

// The envelope's JSON text: members "ok", "message", "data", always written.
std::string encodeResponse(const Response& r);

// Writes an error envelope with the already formatted message.
void writeError(http::ResponseWriter& w, int code, std::string_view message);

// Formats msg with args (%s, %v) and writes the error envelope: "ok" false,
// "data" null, status code, no line end after the JSON.
template <class... A>
void sendError(http::ResponseWriter& w, int code, std::string_view msg, const A&... args) {
  writeError(w, code, Sprintf(msg, args...));
}

// Writes a success envelope ("ok" true) with status code, ended by one line feed.
void sendSuccess(http::ResponseWriter& w, int code, std::string_view message, json::Value data);

}  // namespace hg
