// Backend records: a user record's kind and credentials as a typed record,
// and the per-call HTTP settings used to reach it.
// Thread safety: plain values; pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "backends/nwcuri.h"
#include "core/settings.h"
#include "platform/httpc/client.h"
#include "store/db.h"

namespace hg {

struct LNDParams {
  std::string Cert, Host, Macaroon;
};
struct SparkoParams {
  std::string Cert, Host, Key;
};
struct CommandoParams {
  std::string Rune, Host, NodeId;
};
struct LNBitsParams {
  std::string Cert, Host, Key;
};
struct LNPayParams {
  std::string PublicAccessKey, WalletInvoiceKey;
};
struct EclairParams {
  std::string Host, Password, Cert;
};

// NWCParams (backends/nwcuri.h): a wallet reached through Nostr relays.
using BackendParams =
    std::variant<LNDParams, SparkoParams, CommandoParams, LNBitsParams, LNPayParams, EclairParams, NWCParams>;

// A PEM certificate the backend must present, or "".
std::string getCert(const BackendParams& b);
// The backend is reached through the onion proxy (Host contains ".onion";
// never for LNPay or Nostr Wallet Connect).
bool isTor(const BackendParams& b);
// "lnd", "lnbits", ... : the kind of record (for logs; never credentials).
std::string backendKind(const BackendParams& b);

// By exact, case-sensitive kind; none for anything else ("forward", ""),
// and none for "nwc" when the record's key is no valid connection URI.
std::optional<BackendParams> backendFor(const Params& params);

// The transport settings of one backend call: 10 s overall, no
// verification without a certificate, the onion proxy (s.TorProxyURL) when
// isTor, the address rule of s (core/outbound.h). Callers fill method, url,
// headers and body.
httpc::Request newBackendClient(const BackendParams& b, const Settings& s);

// The receive buffer of every backend call: answers are a few hundred bytes,
// and thousands of calls may wait at once.
inline constexpr std::size_t kBackendReceiveBuffer = 1024;

// The value of LND's "Grpc-Metadata-Macaroon" header: a macaroon that is
// strict standard base64 is sent as its bytes in lower-case hex; any other
// text (a macaroon entered as hex) unchanged. Shared by invoice creation and
// the payment watcher.
std::string lndMacaroonHeader(const std::string& macaroon);

// Sparko's JSON-RPC endpoint for a Host: unchanged when it ends in "/rpc",
// else one trailing "/" dropped and "/rpc" appended.
std::string sparkoURL(const std::string& host);

}  // namespace hg
