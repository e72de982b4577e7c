/*
 * Turns a message and optional data into the account API's JSON envelope. Both writers go header,
 * status, body in that order and share encodeResponse, so their bodies differ only in the values
 * and the closing line feed.
 */
#include "api/response.h"

namespace hg {

std::string encodeResponse(const Response& r) {
  json::Value v = json::Value::object();
  v["ok"] = r.Ok;
  v["message"] = r.Message;
  v["data"] = r.Data;
  return json::encode(v);
}

void writeError(http::ResponseWriter& w, int code, std::string_view message) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(code);
  w.write(encodeResponse(Response{false, std::string(message), nullptr}));
}

void sendSuccess(http::ResponseWriter& w, int code, std::string_view message, json::Value data) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(code);
  w.write(encodeResponse(Response{true, std::string(message), std::move(data)}));
  w.write("\n");
}

}  // namespace hg
