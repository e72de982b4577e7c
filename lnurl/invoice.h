// The LNURL-pay callback: amount and comment checks, the invoice request to
// the user's backend, the answer, and the hand-off to the payment watcher.
// The steps that wait on the backend are coroutines (the ...Async forms,
// cancelled by the request's token).
// Thread safety: every callback keeps its values in its own record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/makeinvoice.h"
#include "platform/base/result.h"
#include "platform/http/message.h"
#include "platform/ln/bolt11.h"
#include "platform/nostr/event.h"
#include "store/db.h"

namespace hg {

using TimePoint = std::chrono::system_clock::time_point;

// The record of one issued invoice; handed to the watcher.
struct LNURLPayValuesCustom {
  std::string status;
  bool hasSuccessAction = false;  // {"tag":"message","message":"Payment Received!"}
  bool hasRoutes = false;         // [] when set, null otherwise
  std::string PR;
  std::string Comment;
  TimePoint CreatedAt{};
  bool Paid = false;
  TimePoint PaidAt{};
  std::string From;
  ln::Invoice ParsedInvoice;      // zero when the invoice did not decode
  std::string PayerDataJSON;
  nostr::Event Nip57Receipt;      // the empty event (tags absent) for plain payments
  std::vector<std::string> Nip57ReceiptRelays;
  bool AwaitInvoicePaid = false;
  std::string Sender;
  std::string Note;
  std::string Verify;  // the verify URL of the invoice; "" when it is not kept
};

// {"status","successAction","routes","pr"}, then "verify" when the record
// has one (success answers).
std::string encodeSuccess(const LNURLPayValuesCustom& v);

// Asks the user's backend for an invoice. With a PIN: the test invoice with a
// plain description naming domain, name and PIN. Else with a zap request
// text: hash mode over it. Else hash mode over the metadata text.
// This is the pay flow's step (lower-case m): it builds the description and
// logs the outcome, and calls MakeInvoice (backends/makeinvoice.h), the
// backend call itself.
// The backend's transport follows rt.s; rt outlives the call.
InvoiceTask makeInvoiceAsync(const Runtime& rt, Params params, int64_t msat, std::optional<std::string> pin,
                             std::string zapRequestText, Cancel cancel);

// A zap request accepted by the callback (already verified).
struct ZapRequest {
  nostr::Event event;
};

// The amounts a user's first stage announces, in millisatoshi: the record's
// limits where they parse, else the server's.
struct PayLimits {
  int64_t minMsat;
  int64_t maxMsat;
};
PayLimits announcedLimits(const Params& params);

// The callback's checks, each failing with the reason the wallet is shown:
// "Amount out of bounds (min: %d sat, max: %d sat)." naming the announced
// limits; "Comment is too long (max %d characters)" for more than
// CommentAllowed code points or more than four bytes for each of them.
Result<void> checkAmount(int64_t msat, const PayLimits& limits);
Result<void> checkComment(std::string_view comment);

// Builds the record of the issued invoice. Failures: "Amount out of bounds
// (min: %d sat, max: %d sat).", "Couldn't serialize zap event.", "Couldn't
// create invoice.", answered as the LNURL error of that text.
boost::asio::awaitable<Result<LNURLPayValuesCustom>> serveLNURLpSecondAsync(const Runtime& rt, Params params,
                                                                            std::string username, int64_t msat,
                                                                            std::string comment,
                                                                            std::optional<ZapRequest> zap,
                                                                            Cancel cancel);

// The callback stage of handleLNURL (the query has a non-empty "amount").
// The durable watch is stored (on the blocking executor) and acknowledged
// before the answer is written.
// params is the callback's own copy of the record, its Name and Domain the
// ones asked for.
boost::asio::awaitable<void> serveCallbackAsync(const Runtime& rt, http::ResponseWriter& w, const http::Request& r,
                                                std::unique_ptr<Params> params);

}  // namespace hg
