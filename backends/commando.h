// Invoice creation on Core Lightning through the Commando plugin: the
// JSON-RPC "invoice" call sent over the Lightning peer protocol
// (platform/ln/commando.h), authorised by the user's rune.
// Failures: "invalid node id: ...", "invalid rune: ...", the connection and
// message errors of the Commando client unchanged, the node's error message
// or text, "unknown commando error: '%v'", and
// "no bolt11 result found in invoice response, got %v".
// Thread safety: any number of calls at once; each opens its own connection
// with its own fresh key. The coroutines hold no thread while they wait; the
// plain calls block theirs (the thread's current token cancels them).
#pragma once

#include <string>
#include <string_view>

#include "backends/makeinvoice.h"
#include "platform/base/result.h"
#include "platform/ln/commando.h"

namespace hg {

// The invoice text the node returned, or the failure.
InvoiceTask commandoInvoice(const CommandoParams& b, const LNParams& p, const Settings& s, const Cancel& cancel);
Result<std::string> commandoInvoice(const CommandoParams& b, const LNParams& p, const Settings& s);
// The same with chosen connection limits (tests).
InvoiceTask commandoInvoiceWith(const CommandoParams& b, const LNParams& p, const ln::CommandoOptions& o,
                                const Cancel& cancel);
Result<std::string> commandoInvoiceWith(const CommandoParams& b, const LNParams& p, const ln::CommandoOptions& o);

// The request JSON text; fails on a rune outside the rune alphabet, since
// the rune goes into the text as it is stored.
Result<std::string> commandoRequest(const std::string& rune, const LNParams& p);
// Reads the node's reply text: the bolt11 result or the failure.
Result<std::string> commandoReplyResult(std::string_view reply);

}  // namespace hg
