#include "backends/backend.h"

#include <cctype>

#include "core/outbound.h"
#include "core/runtime.h"
#include "platform/base/overload.h"

namespace hg {

namespace {

bool hasOnion(const std::string& host) { return host.find(".onion") != std::string::npos; }

// A URL with a scheme and a host: "scheme://host...". Anything else means
// that no proxy is used.
bool proxyUrlParses(std::string_view u) {
  auto sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  for (char c : u.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : u) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  std::string_view rest = u.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

}  // namespace

std::string getCert(const BackendParams& b) {
  return std::visit(Overload{
                        [](const LNDParams& p) { return p.Cert; },
                        [](const SparkoParams& p) { return p.Cert; },
                        [](const CommandoParams&) { return std::string(); },
                        [](const LNBitsParams& p) { return p.Cert; },
                        [](const LNPayParams&) { return std::string(); },
                        [](const EclairParams& p) { return p.Cert; },
                        [](const NWCParams&) { return std::string(); },
                    },
                    b);
}

bool isTor(const BackendParams& b) {
  return std::visit(Overload{
                        [](const LNDParams& p) { return hasOnion(p.Host); },
                        [](const SparkoParams& p) { return hasOnion(p.Host); },
                        [](const CommandoParams& p) { return hasOnion(p.Host); },
                        [](const LNBitsParams& p) { return hasOnion(p.Host); },
                        [](const LNPayParams&) { return false; },
                        [](const EclairParams& p) { return hasOnion(p.Host); },
                        [](const NWCParams&) { return false; },
                    },
                    b);
}

std::string backendKind(const BackendParams& b) {
  static const char* const kNames[] = {"lnd", "sparko", "commando", "lnbits", "lnpay", "eclair", "nwc"};
  return kNames[b.index()];
}

std::optional<BackendParams> backendFor(const Params& p) {
  if (p.Kind == "lnd") return LNDParams{.Cert = "", .Host = p.Host, .Macaroon = p.Key};
  if (p.Kind == "lnbits") return LNBitsParams{.Cert = "", .Host = p.Host, .Key = p.Key};
  if (p.Kind == "sparko") return SparkoParams{.Cert = "", .Host = p.Host, .Key = p.Key};
  // Eclair is reached on an endpoint that needs no password.
  if (p.Kind == "eclair") return EclairParams{.Host = p.Host, .Password = "", .Cert = ""};
  if (p.Kind == "lnpay") return LNPayParams{.PublicAccessKey = p.Pak, .WalletInvoiceKey = p.Waki};
  if (p.Kind == "commando") return CommandoParams{.Rune = p.Rune, .Host = p.Host, .NodeId = p.NodeId};
  if (p.Kind == "nwc") {
    auto nwc = parseNWCURI(p.Key);
    if (nwc) return std::move(*nwc);
  }
  return std::nullopt;
}

httpc::Request newBackendClient(const BackendParams& b, const Settings& s) {
  httpc::Request r;
  r.timeout = std::chrono::seconds(10);
  r.receiveBuffer = kBackendReceiveBuffer;
  std::string cert = getCert(b);
  if (cert.empty()) {
    r.tls = httpc::Tls::NoVerify;
  } else {
    r.tls = httpc::Tls::CustomRoots;
    r.caPem = std::move(cert);
  }
  if (isTor(b) && proxyUrlParses(s.TorProxyURL)) r.proxy = s.TorProxyURL;
  applyAddressRule(r, s);
  return r;
}

}  // namespace hg
