// The LNURL-pay callback and invoice issue.
#include "lnurl/invoice.h"

#include <chrono>

#include "backends/makeinvoice.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "lnurl/verify.h"
#include "lnurl/zap.h"
#include "platform/base/format.h"
#include "platform/base/nodestructor.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "platform/exec/shares.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/summary.h"
#include "zaps/receipt.h"
#include "zaps/waitforinvoice.h"
#include "zaps/watchstore.h"

namespace hg {

namespace {

json::Value successAction() {
  json::Value a = json::Value::object();
  a["tag"] = "message";
  a["message"] = "Payment Received!";
  return a;
}

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// LUD-18 payer data: an object whose known members have their types.
Result<void> checkPayerData(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("payerdata is not a JSON object");
  std::string tmp;
  for (auto name : {"name", "pubkey", "identifier", "email"}) {
    if (auto r = json::readString(*v, name, tmp); !r) return r;
  }
  if (const json::Value* auth = json::member(*v, "auth"); auth && !auth->is_null()) {
    if (!auth->is_object()) return fail("payerdata auth is not a JSON object");
    for (auto name : {"k1", "sig", "key"}) {
      if (auto r = json::readString(*auth, name, tmp); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::string encodeSuccess(const LNURLPayValuesCustom& v) {
  json::Value o = json::Value::object();
  o["status"] = v.status;
  o["successAction"] = successAction();
  o["routes"] = json::Value::array();
  o["pr"] = v.PR;
  if (!v.Verify.empty()) o["verify"] = v.Verify;
  return json::encode(o);
}

namespace {

// Invoice requests in flight for one recipient account (its name and
// domain): far above what payments to a popular account need at once (a
// backend answers in well under a second), far below what a stranger paying
// it from many connections would hold.
constexpr std::size_t kAccountCalls = 256;

exec::ShareTable& accountCalls() {
  static NoDestructor<exec::ShareTable> t("invoice requests in flight for one account", kAccountCalls);
  return *t;
}

}  // namespace

namespace {

// An invoice asked of a backend: the account's share of invoice requests in
// flight, held until the backend has answered, and the call's parameters.
struct InvoiceAsk {
  std::optional<exec::Share> share;
  LNParams lp;
};

// The work before the backend's wait: the account's share, then the
// description. A coroutine keeps every local for its whole life, so the
// steps before and after each wait are ordinary functions, and the frames
// that wait hold only what the wait needs.
Result<InvoiceAsk> askInvoice(const Runtime& rt, const Params& params, int64_t msat,
                              const std::optional<std::string>& pin, const std::string& zapRequestText) {
  auto share = accountCalls().take(text::toLower(params.Name + "@" + params.Domain));
  if (!share) return fail("too many invoice requests for this account in flight");
  InvoiceAsk ask{std::move(share), {}};
  LNParams& lp = ask.lp;
  lp.Backend = backendFor(params);
  lp.Msatoshi = msat;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  lp.Label = params.Domain + "/" + Sprintf("%x", static_cast<long long>(now.count()));
  if (pin) {
    lp.Description = Sprintf("%s's PIN for '%s@%s' lightning address: %s", params.Domain, params.Name, params.Domain, *pin);
    lp.UseDescriptionHash = false;
  } else if (!zapRequestText.empty()) {
    lp.Description = zapRequestText;
    lp.UseDescriptionHash = true;
  } else {
    lp.Description = encodeMetadata(metaData(params, rt.s));
    lp.UseDescriptionHash = true;
  }
  return ask;
}

// The work after it: the metric and the log line; the share goes back.
Result<std::string> invoiceIssued(InvoiceAsk& ask, const std::string& kind, int64_t msat, bool withPin,
                                  Result<std::string> bolt11) {
  const LNParams& lp = ask.lp;
  serverMetrics().invoice(kind, bolt11.has_value());
  auto ev = log.debug();
  ev.num("msatoshi", msat).str("backend", lp.Backend ? backendKind(*lp.Backend) : std::string());
  if (!bolt11) ev.err(bolt11.error());
  // The test invoice carries the PIN in its description, and so in the BOLT11
  // text itself: neither goes into the log.
  if (!withPin) ev.str("bolt11", bolt11 ? *bolt11 : std::string()).str("Description", lp.Description);
  ev.msg("invoice generation");
  ask.share.reset();
  return bolt11;
}

}  // namespace

InvoiceTask makeInvoiceAsync(const Runtime& rt, Params params, int64_t msat, std::optional<std::string> pin,
                             std::string zapRequestText, Cancel cancel) {
  Result<InvoiceAsk> ask = askInvoice(rt, params, msat, pin, zapRequestText);
  if (!ask) co_return fail(ask.error());
  Result<std::string> bolt11 = co_await MakeInvoiceAsync(ask->lp, rt.s, std::move(cancel));
  co_return invoiceIssued(*ask, params.Kind, msat, pin.has_value(), std::move(bolt11));
}

PayLimits announcedLimits(const Params& params) {
  const RecordSummary sum = summarize(params);
  return {sum.minSendable.value_or(minSendable), sum.maxSendable.value_or(maxSendable)};
}

Result<void> checkAmount(int64_t msat, const PayLimits& limits) {
  if (msat >= limits.minMsat && msat <= limits.maxMsat) return {};
  return fail(
      Sprintf("Amount out of bounds (min: %d sat, max: %d sat).", limits.minMsat / 1000, limits.maxMsat / 1000));
}

Result<void> checkComment(std::string_view comment) {
  // Counted in code points, as wallets count characters; the byte cap holds
  // even for text that is not UTF-8.
  const std::size_t chars = text::codePoints(comment);
  if (chars <= static_cast<std::size_t>(CommentAllowed) &&
      comment.size() <= 4 * static_cast<std::size_t>(CommentAllowed))
    return {};
  return fail(Sprintf("Comment is too long (max %d characters)", CommentAllowed));
}

namespace {

// A second stage across the backend's wait: what the invoice record needs.
struct SecondStage {
  InvoiceAsk ask;
  int64_t msat = 0;
  std::string comment;
  std::unique_ptr<ZapRequest> zap;  // none for a plain payment
  std::vector<std::string> relays;
};

// serveLNURLpSecondAsync's work before the wait.
Result<SecondStage> secondStage(const Runtime& rt, const Params& params, const std::string& username, int64_t msat,
                                std::string comment, std::optional<ZapRequest> zap) {
  log.debug().str("Serving invoice for user %s", username).msg("");

  if (auto ok = checkAmount(msat, announcedLimits(params)); !ok) return fail(ok.error());

  std::string zapText;
  std::vector<std::string> relays;
  if (zap) {
    auto ser = serializeZapRequest(zap->event);
    if (!ser) return fail("Couldn't serialize zap event.");
    zapText = std::move(*ser);
    relays = zapRelays(zap->event);
  } else {
    log.debug().str("Regular Invoice", "Not an NIP57 event").msg("Note");
  }

  auto ask = askInvoice(rt, params, msat, std::nullopt, zapText);
  if (!ask) return fail("Couldn't create invoice.");
  std::unique_ptr<ZapRequest> held = zap ? std::make_unique<ZapRequest>(std::move(*zap)) : nullptr;
  return SecondStage{std::move(*ask), msat, std::move(comment), std::move(held), std::move(relays)};
}

// ... and after it: the record of the issued invoice.
Result<LNURLPayValuesCustom> secondStageDone(const Runtime& rt, const Params& params, SecondStage& st,
                                             Result<std::string> made) {
  auto bolt11 = invoiceIssued(st.ask, params.Kind, st.msat, false, std::move(made));
  if (!bolt11) return fail("Couldn't create invoice.");

  LNURLPayValuesCustom rec;
  if (st.zap) {
    ZapValues zv = zapValues(*bolt11, st.zap->event, rt.nostrPrivkeyHex);
    rec.Nip57Receipt = std::move(zv.receipt);
    rec.Nip57ReceiptRelays = std::move(st.relays);
    rec.Sender = std::move(zv.sender);
    rec.Note = std::move(zv.note);
  }
  if (auto inv = ln::decodeBolt11(*bolt11)) rec.ParsedInvoice = std::move(*inv);

  rec.status = "OK";
  rec.hasSuccessAction = true;
  rec.hasRoutes = true;
  rec.PR = std::move(*bolt11);
  rec.Comment = st.comment;
  rec.CreatedAt = std::chrono::system_clock::now();
  rec.AwaitInvoicePaid = true;
  return rec;
}

}  // namespace

boost::asio::awaitable<Result<LNURLPayValuesCustom>> serveLNURLpSecondAsync(const Runtime& rt, Params params,
                                                                            std::string username, int64_t msat,
                                                                            std::string comment,
                                                                            std::optional<ZapRequest> zap,
                                                                            Cancel cancel) {
  Result<SecondStage> st = secondStage(rt, params, username, msat, std::move(comment), std::move(zap));
  if (!st) co_return fail(st.error());
  Result<std::string> made = co_await MakeInvoiceAsync(st->ask.lp, rt.s, std::move(cancel));
  co_return secondStageDone(rt, params, *st, std::move(made));
}

namespace {

// A callback across the backend's wait: its own copy of the record (the
// name asked for in Name) and the second stage.
struct PendingCallback {
  Params params;
  SecondStage stage;
};

// The callback's checks and the second stage's work before the wait; the
// failures answered. None when answered.
std::unique_ptr<PendingCallback> startCallback(const Runtime& rt, http::ResponseWriter& w, const http::Request& r,
                                               Params& params) {
  auto amount = text::parseInt64(r.query("amount"));
  if (!amount) {
    writeLNURLError(w, "amount is not integer");
    return nullptr;
  }

  ZapReading zr = readZapRequest(r.query("nostr"), *amount);
  if (zr.outcome == ZapReading::Outcome::Reject) {
    // Answered as an LNURL error so that the wallet sees why no invoice came.
    writeLNURLError(w, zr.reason);
    return nullptr;
  }

  std::string comment;
  if (zr.zap && !zr.zap->event.content.empty()) {
    comment = zr.zap->event.content;
    log.debug().str("NIP57 Comment received", comment).msg("Comment");
  }

  std::string given = r.query("comment");
  if (auto ok = checkComment(given); !ok) {
    log.error().num("Comment is too long", static_cast<long long>(text::codePoints(given))).msg("");
    writeLNURLError(w, ok.error().text);
    return nullptr;
  }
  if (!given.empty()) {
    comment = given;
    log.debug().str("Comment received", comment).msg("Comment");
  }

  if (std::string payer = r.query("payerdata"); !payer.empty()) {
    if (auto ok = checkPayerData(payer); !ok)
      log.error().err(ok.error()).str("Couldn't parse payerdata", ok.error().text).msg("");
  }

  Result<SecondStage> st = secondStage(rt, params, params.Name, *amount, std::move(comment), std::move(zr.zap));
  if (!st) {
    writeLNURLError(w, st.error().text);
    return nullptr;
  }
  return std::make_unique<PendingCallback>(PendingCallback{std::move(params), std::move(*st)});
}

// The callback after the backend's answer: the watch stored, the invoice
// kept, the answer written. A frame of its own, made only once the wait is
// over.
boost::asio::awaitable<void> finishCallback(const Runtime& rt, http::ResponseWriter& w,
                                            std::unique_ptr<PendingCallback> call, Result<std::string> made) {
  const Params& params = call->params;
  const std::string& username = params.Name;
  Result<LNURLPayValuesCustom> rec = secondStageDone(rt, params, call->stage, std::move(made));
  if (!rec) {
    writeLNURLError(w, rec.error().text);
    co_return;
  }

  // The watch is stored before the wallet gets its invoice, so that a restart
  // cannot forget a payment; a watch that cannot be stored fails the invoice.
  const WatchTiming timing = rt.watchTiming;
  WatchRecord stored{*rec, params,
                     nowUnixMs() + static_cast<int64_t>(timing.period.count()) * (timing.countdown + 1)};
  // A synchronous store write: on the blocking executor, awaited.
  auto store = [&rt, &stored] { return storeWatch(rt, stored); };
  auto kept = co_await exec::offload(std::move(store));
  if (!kept) {
    log.error().err(kept.error()).msg("couldn't store the payment watch");
    writeLNURLError(w, "Couldn't create invoice.");
    co_return;
  }
  // Kept for its verify answers; an invoice that cannot be kept is handed
  // out without a verify URL.
  if (rt.invoiceDb && !rec->ParsedInvoice.paymentHash.empty()) {
    // A synchronous store write: on the blocking executor, awaited.
    const std::string owner = getID(username, params.Domain, rt.s);
    auto keep = [&rt, &rec, &owner] { return keepIssuedInvoice(rt, *rec, owner); };
    if (auto issued = co_await exec::offload(std::move(keep)); issued)
      rec->Verify = verifyURL(params.Domain, username, rec->ParsedInvoice.paymentHash);
    else
      log.error().err(issued.error()).msg("couldn't keep the issued invoice");
  }
  w.write(encodeSuccess(*rec) + "\n");
  // The watcher starts only once the wallet has its invoice.
  w.afterWrite(
      [&rt, rec = std::move(*rec), params, isStored = rt.watchDb != nullptr, deadline = stored.deadlineUnixMs] {
        WaitForInvoicePaid(rt, rec, params, WatchStart{-1, isStored, 0, deadline});
      });
}

}  // namespace

// The frame that waits on the backend holds the pending call's pointer and
// the wait's own values only.
boost::asio::awaitable<void> serveCallbackAsync(const Runtime& rt, http::ResponseWriter& w, const http::Request& r,
                                                std::unique_ptr<Params> params) {
  std::unique_ptr<PendingCallback> call = startCallback(rt, w, r, *params);
  params.reset();
  if (!call) co_return;
  Result<std::string> made = co_await MakeInvoiceAsync(call->stage.ask.lp, rt.s, r.cancel);
  co_await finishCallback(rt, w, std::move(call), std::move(made));
}

}  // namespace hg
