// Tests only: runs tests/node/nwc-wallet.mjs (a Nostr Wallet Connect wallet
// service issuing real signed invoices) on the given relays and talks to
// its control routes. See the script's header for its arguments and modes.
//   hg::testing::NWCWallet w;
//   ASSERT_TRUE(w.start({"--relay=" + relay.url(), "--offer=nip04"}));
//   w.uri(); w.params(); w.get("/__requests"); w.post("/__mode", R"({"silent":true})");
// Thread safety: one object per test; control calls block the caller.
#pragma once

#include <string>
#include <vector>

#include "backends/nwcuri.h"
#include "platform/httpc/client.h"
#include "platform/json/json.h"
#include "tests/support/node_peer.h"

namespace hg::testing {

using namespace std::chrono_literals;

// tests/node/nwc-wallet.mjs on its own relays, with its control routes.
class NWCWallet {
 public:
  bool start(const std::vector<std::string>& args) {
    if (!peer_.start(nodeDir() + "/nwc-wallet.mjs", args)) return false;
    auto v = json::parse(peer_.line());
    if (!v || !v->is_object()) return false;
    info_ = *v;
    return true;
  }
  std::string uri() const { return info_["uri"].get<std::string>(); }
  NWCParams params() const { return *parseNWCURI(info_["uri"].get<std::string>()); }
  std::string secret() const { return info_["secret"].get<std::string>(); }
  json::Value get(const std::string& path) {
    httpc::Request r;
    r.url = base() + path;
    r.timeout = 10s;
    auto resp = httpc::perform(r);
    auto v = resp ? json::parse(resp->body, 0) : Result<json::Value>(fail("no answer"));
    return v ? *v : json::Value();
  }
  bool post(const std::string& path, const std::string& body) {
    httpc::Request r;
    r.method = "POST";
    r.url = base() + path;
    r.body = body;
    r.timeout = 10s;
    auto resp = httpc::perform(r);
    return resp && resp->status == 200;
  }

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(info_["port"].get<int>()); }
  NodePeer peer_;
  json::Value info_;
};

}  // namespace hg::testing
