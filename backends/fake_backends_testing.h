// Tests only: runs tests/node/fake-backends.mjs (fake LND, LNbits, Sparko,
// Eclair and LNPay that issue real signed invoices) and talks to its
// control routes. See the script's header for what each fake does.
//   hg::testing::FakeBackends fb;            // plain HTTP, mainnet invoices
//   ASSERT_TRUE(fb.start(HG_NODE_DIR));
//   fb.url("lnd")                            // "http://127.0.0.1:P"
//   fb.requests("lnd")                       // every API request seen
//   requestHeaders(fb.requests("lnd")[0])    // one request's headers by name
//   fb.mode("lnd", R"({"status":500,"body":"x"})");
//   fb.settle(paymentHashHex);
// Thread safety: one object per test; control calls block the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "platform/httpc/client.h"
#include "tests/support/node_peer.h"

namespace hg::testing {

class FakeBackends {
 public:
  // nodeDir: the tests/node folder. extraArgs: e.g. {"--cert", c, "--key", k}
  // or {"--network", "regtest"}.
  bool start(const std::string& nodeDir, const std::vector<std::string>& extraArgs = {}) {
    if (!peer_.start(nodeDir + "/fake-backends.mjs", extraArgs)) return false;
    info_ = nlohmann::json::parse(peer_.line(), nullptr, false);
    return info_.is_object();
  }
  void stop() { peer_.stop(); }

  int port(const std::string& kind) const { return info_.value(kind, 0); }
  bool tls() const { return info_.value("tls", false); }
  // Base URL of one fake: "http(s)://127.0.0.1:P".
  std::string url(const std::string& kind) const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port(kind));
  }

  nlohmann::json requests(const std::string& kind) { return get(kind, "/__requests"); }
  nlohmann::json invoices() { return get("lnd", "/__invoices"); }
  bool mode(const std::string& kind, const std::string& modeJson) { return post(kind, "/__mode", modeJson); }
  bool reset(const std::string& kind) { return post(kind, "/__reset", ""); }
  bool settle(const std::string& paymentHash) { return post("lnd", "/__settle/" + paymentHash, ""); }

 private:
  nlohmann::json get(const std::string& kind, const std::string& path) {
    httpc::Request r;
    r.url = url(kind) + path;
    r.tls = httpc::Tls::NoVerify;
    r.timeout = std::chrono::seconds(10);
    auto resp = httpc::perform(r);
    if (!resp) return nlohmann::json();
    return nlohmann::json::parse(resp->body, nullptr, false);
  }
  bool post(const std::string& kind, const std::string& path, const std::string& body) {
    httpc::Request r;
    r.method = "POST";
    r.url = url(kind) + path;
    r.body = body;
    r.tls = httpc::Tls::NoVerify;
    r.timeout = std::chrono::seconds(10);
    auto resp = httpc::perform(r);
    return resp && resp->status == 200;
  }

  NodePeer peer_;
  nlohmann::json info_;
};

// Header names of a recorded request (an element of requests()), with their values.
inline std::map<std::string, std::string> requestHeaders(const nlohmann::json& req) {
  std::map<std::string, std::string> m;
  for (auto& h : req["headers"]) m[h[0].get<std::string>()] = h[1].get<std::string>();
  return m;
}

}  // namespace hg::testing
