// Payment verification of issued invoices: every invoice a callback hands
// out is kept, under its payment hash, for its expiry plus 24 hours, in a
// store beside the user records (RocksDB, or the PostgreSQL table every
// instance shares), so that any instance can answer
// "/.well-known/lnurlp/{user}/verify/{payment hash}" with
// {"status":"OK","settled":…,"preimage":…,"pr":…}, or
// {"status":"ERROR","reason":"Not found"} for a hash it does not keep
// ("Couldn't check the invoice." when the store fails).
// Settled comes from the payment watch's outcome when it saw the payment,
// else from the user's backend, asked on demand (one bounded query, its
// answer cached for a moment); the preimage where the backend gives one
// (backends/invoicestatus.h).
// The store is the runtime's (Runtime::invoiceDb, passed as rt); none:
// nothing is kept and every hash is unknown.
// Thread safety: any thread. keepIssuedInvoice and noteInvoiceSettled block
// on the store: the blocking executor only, except keepIssuedInvoice on a
// local store, as the callback does. handleVerify is a coroutine that never
// blocks: the backend's answer is awaited without a thread, a shared
// store's reads and every write run on the blocking executor.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lnurl/invoice.h"
#include "platform/base/result.h"
#include "platform/http/message.h"

namespace hg {

// What is kept of one issued invoice.
struct IssuedInvoice {
  std::string paymentHash;
  std::string pr;
  std::string user;           // the user's store key (getID)
  int64_t keepUntilUnix = 0;  // the invoice's expiry plus 24 hours
  bool settled = false;
  std::string preimage;   // 64 hex digits, or empty
  int64_t settledAt = 0;  // Unix seconds, 0: unknown
};

std::string encodeIssuedInvoice(const IssuedInvoice& inv);
Result<IssuedInvoice> decodeIssuedInvoice(std::string_view text);

// The verify URL of an invoice of username at domain, the name
// percent-encoded.
std::string verifyURL(std::string_view domain, std::string_view username, std::string_view paymentHash);

// Keeps the invoice of rec (issued for the user stored under userKey).
// An invoice without payment hash is not kept.
Result<void> keepIssuedInvoice(const Runtime& rt, const LNURLPayValuesCustom& rec, const std::string& userKey);

// Records that the watch saw the invoice paid; failures are logged.
void noteInvoiceSettled(const Runtime& rt, const std::string& paymentHash, const std::string& preimage,
                        int64_t settledAt);

// Removes what has passed its keeping time; returns how many went.
std::size_t pruneIssuedInvoices(const Runtime& rt, int64_t nowUnix);

// Prunes now and then every hour, on the blocking executor; rt is the
// installed runtime (it outlives the process's timers).
void pruneIssuedInvoicesHourly(const Runtime& rt);

// GET "/.well-known/lnurlp/{user}/verify/{hash}"; cancelled by the
// request's token.
boost::asio::awaitable<void> handleVerify(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
