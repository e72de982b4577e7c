// Issued invoices and their verify answers.
#include "lnurl/verify.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "backends/backend.h"
#include "backends/invoicestatus.h"
#include "core/domain.h"
#include "core/runtime.h"
#include "lnurl/lnurl.h"
#include "platform/base/nodestructor.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "platform/exec/exec.h"
#include "platform/httpc/await.h"
#include "platform/httpc/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "store/db.h"
#include "store/subaddress.h"

namespace hg {

namespace {

// Keeps one JSON record per issued invoice in the invoice store, under its payment hash, and
// answers verify requests from it. A record starts unsettled in keepIssuedInvoice and turns
// settled on one of two paths: noteInvoiceSettled, or a verify whose backend query reports the
// payment; both write the whole record back. handleVerify checks domain, hash, age and owner
// before askBackend may spend a query, and askBackend looks first in a cache that the whole
// process shares. Pruning deletes records past their keepUntil, which handleVerify refuses even
// before they are gone.
constexpr int64_t kKeptAfterExpiry = 24 * 3600;
// One on-demand status query: its limit, and how long its answer stands for
// every verify of the same invoice.
constexpr std::chrono::seconds kQueryTimeout{5};
constexpr std::size_t kCacheEntries = 4096;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lower case only: the hash serves unchanged as store key and cache key, so an upper-case spelling
// would name a different entry.
bool isPaymentHash(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Backend answers of the last moments, by payment hash: a verify that polls
// in a loop asks the user's backend at most once per maxAge
// (Runtime::verifyAnswerCached).
class StatusCache {
 public:
  // An entry exactly maxAge old is already stale, so a maxAge of zero turns the cache off. Stale
  // entries stay in the map until put overwrites or clears them.
  std::optional<InvoiceStatus> get(const std::string& hash, std::chrono::milliseconds maxAge) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(hash);
    if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= maxAge) return std::nullopt;
    return it->second.status;
  }
  void put(const std::string& hash, const InvoiceStatus& st) {
    std::lock_guard lock(mu_);
    // Bounds the memory: at 4096 entries the whole map goes, even when hash is already in it. The
    // cost is one more backend query for each invoice still being polled.
    if (entries_.size() >= kCacheEntries) entries_.clear();
    entries_[hash] = Entry{std::chrono::steady_clock::now(), st};
  }

 private:
  struct Entry {
    // Steady clock, so that setting the system time neither revives nor expires an answer.
    std::chrono::steady_clock::time_point at;
    InvoiceStatus status;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

StatusCache& statusCache() {
  static NoDestructor<StatusCache> cache;  // never destroyed: blocking checks may still read it at exit
  return *cache;
}

using Cancel = std::shared_ptr<exec::CancelToken>;

// Store reads run on the blocking executor when the store is shared (read
// over the network), else here; writes always go there (they wait for the
// disk).
bool sharedStore(const kv::Store* st) { return st && st->shared(); }

// Asks the user's backend whether the invoice is paid, awaiting its answer
// without a thread; none when the kind has no status query, the user is
// gone, or the query fails.
boost::asio::awaitable<std::optional<InvoiceStatus>> askBackend(const Runtime& rt, std::string hash, std::string name,
                                                                std::string domain, Cancel cancel) {
  // A hit skips the user lookup as well. Unpaid answers are cached too, so a payment can show up
  // to verifyAnswerCached late.
  if (auto cached = statusCache().get(hash, rt.verifyAnswerCached)) co_return cached;
  // The lambda refers to name and domain, which are by-value parameters: they live in the
  // coroutine frame and outlast the suspension below.
  auto read = [&] { return lookUpAddress(name, [&](std::string_view n) { return GetRecord(rt, n, domain); }); };
  auto rec = co_await exec::offloadWhen(sharedStore(rt.db), std::move(read), cancel);
  if (!rec) co_return std::nullopt;
  auto backend = backendFor(**rec);
  if (!backend) co_return std::nullopt;
  auto req = invoiceStatusRequest(*backend, hash, rt.s);
  if (!req) co_return std::nullopt;
  // Zero counts as no limit set and gets the full 5 s. A shorter limit stands: 2 s stays 2 s, 30 s
  // becomes 5 s.
  if (req->timeout.count() == 0 || req->timeout > kQueryTimeout) req->timeout = kQueryTimeout;
  auto answer = co_await httpc::fetch(std::move(*req), cancel);
  if (!answer) {
    log.debug().err(answer.error()).str("payment hash", hash).msg("verify: status query failed");
    co_return std::nullopt;
  }
  auto st = readInvoiceStatus(*backend, hash, *answer);
  if (!st) co_return std::nullopt;
  // Failed or unreadable answers return before this point and are not cached, so the next verify
  // asks again.
  statusCache().put(hash, *st);
  co_return *st;
}

void writeNotFound(http::ResponseWriter& w) { writeLNURLError(w, "Not found"); }

}  // namespace

// The member names are the stored format and must match decodeIssuedInvoice. Renaming keepUntil on
// one side would make the records undecodable, and pruning deletes what it cannot decode.
std::string encodeIssuedInvoice(const IssuedInvoice& inv) {
  json::Value o = json::Value::object();
  o["hash"] = inv.paymentHash;
  o["pr"] = inv.pr;
  o["user"] = inv.user;
  o["keepUntil"] = inv.keepUntilUnix;
  o["settled"] = inv.settled;
  o["preimage"] = inv.preimage;
  o["settledAt"] = inv.settledAt;
  return json::encode(o);
}

// Strict about keepUntil, without which a record could not age out, but lenient about settled and
// settledAt: absent or of another type, they keep their defaults, false and 0.
Result<IssuedInvoice> decodeIssuedInvoice(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("issued invoice is not a JSON object");
  IssuedInvoice inv;
  // The first element spells out std::pair so that the plain braces after it have a type to
  // convert to.
  for (auto [name, field] :
       {std::pair{"hash", &inv.paymentHash}, {"pr", &inv.pr}, {"user", &inv.user}, {"preimage", &inv.preimage}}) {
    if (auto r = json::readString(*v, name, *field); !r) return fail(r.error());
  }
  const json::Value* until = json::member(*v, "keepUntil");
  if (!until || !until->is_number_integer()) return fail("issued invoice has no keepUntil");
  inv.keepUntilUnix = until->get<int64_t>();
  if (const json::Value* s = json::member(*v, "settled"); s && s->is_boolean()) inv.settled = s->get<bool>();
  if (const json::Value* at = json::member(*v, "settledAt"); at && at->is_number_integer())
    inv.settledAt = at->get<int64_t>();
  return inv;
}

std::string verifyURL(std::string_view domain, std::string_view username, std::string_view paymentHash) {
  std::string url = "https://";
  url += domain;
  url += "/.well-known/lnurlp/";
  url += escapeNameInPath(username);
  url += "/verify/";
  url += paymentHash;
  return url;
}

Result<void> keepIssuedInvoice(const Runtime& rt, const LNURLPayValuesCustom& rec, const std::string& userKey) {
  kv::Store* st = rt.invoiceDb;
  const ln::Invoice& parsed = rec.ParsedInvoice;
  // Keeping nothing counts as success, so the caller cannot tell it from a stored record.
  if (!st || parsed.paymentHash.empty()) return {};
  IssuedInvoice inv;
  inv.paymentHash = parsed.paymentHash;
  inv.pr = rec.PR;
  inv.user = userKey;
  // Counts from the later of the invoice's own timestamp and now, so an old timestamp does not
  // shorten the time. With timestamp 1000, now 1600 and expiry 3600 the result is 1600 + 3600 +
  // 86400 = 91600.
  inv.keepUntilUnix = std::max(parsed.timestamp, nowUnix()) + parsed.expiry + kKeptAfterExpiry;
  return st->set(inv.paymentHash, encodeIssuedInvoice(inv));
}

void noteInvoiceSettled(const Runtime& rt, const std::string& paymentHash, const std::string& preimage,
                        int64_t settledAt) {
  kv::Store* st = rt.invoiceDb;
  if (!st || paymentHash.empty()) return;
  auto text = st->get(paymentHash);
  if (!text) return;  // issued before invoices were kept, or pruned
  auto inv = decodeIssuedInvoice(*text);
  // A record already settled stays as it is: a repeated report does not replace the first preimage
  // and time.
  if (!inv || inv->settled) return;
  inv->settled = true;
  inv->preimage = preimage;
  inv->settledAt = settledAt;
  if (auto r = st->set(paymentHash, encodeIssuedInvoice(*inv)); !r)
    log.error().err(r.error()).str("payment hash", paymentHash).msg("couldn't record the settled invoice");
}

std::size_t pruneIssuedInvoices(const Runtime& rt, int64_t now) {
  kv::Store* st = rt.invoiceDb;
  if (!st) return 0;
  // Keys are copied here and deleted only after the inner block has destroyed the iterator, so no
  // delete happens under a running iteration.
  std::vector<std::string> gone;
  {
    std::unique_ptr<kv::Iterator> it = st->iterate();
    for (it->seekToFirst(); it->valid(); it->next()) {
      auto inv = decodeIssuedInvoice(it->value());
      // What does not decode goes too, as handleVerify would answer it with "Not found" anyway. A
      // record whose keepUntil equals now stays, by the same comparison as there.
      if (!inv || inv->keepUntilUnix < now) gone.emplace_back(it->key());
    }
  }
  for (const std::string& key : gone)
    if (auto r = st->del(key); !r) log.error().err(r.error()).msg("couldn't remove a kept invoice");
  return gone.size();
}

void pruneIssuedInvoicesHourly(const Runtime& rt) {
  struct Pruner {
    const Runtime& rt;
    boost::asio::steady_timer timer{exec::timers()};
    void run() {
      exec::runBlocking([this] {
        if (std::size_t n = pruneIssuedInvoices(rt, nowUnix()))
          log.debug().num("invoices", static_cast<long long>(n)).msg("removed kept invoices past their time");
      });
      // The hour runs from handing the work over, not from its end.
      timer.expires_after(std::chrono::hours(1));
      timer.async_wait([this](const boost::system::error_code& ec) {
        // An error means the wait was cancelled, and this chain of runs ends.
        if (!ec) run();
      });
    }
  };
  if (!rt.invoiceDb) return;
  // Built on the first call with that call's rt. A later call runs the same pruner, and setting
  // the timer again cancels the pending wait, so one hourly chain remains.
  static NoDestructor<Pruner> pruner{rt};  // runs until the process ends
  boost::asio::post(exec::timers(), [] { pruner->run(); });
}

boost::asio::awaitable<void> handleVerify(http::ResponseWriter& w, const http::Request& r) {
  const Runtime& rt = runtime();
  const std::string username = r.var("user");
  const std::string hash = r.var("hash");
  kv::Store* st = rt.invoiceDb;
  auto domain = requestDomain(r, rt);
  if (!domain) {
    writeLNURLError(w, "incorrect domain");
    co_return;
  }
  // The shape is checked before the store is read, so that arbitrary request text does not become
  // a key.
  if (!st || !isPaymentHash(hash)) {
    writeNotFound(w);
    co_return;
  }
  auto get = [st, &hash] { return st->get(hash); };
  auto text = co_await exec::offloadWhen(st->shared(), std::move(get), r.cancel);
  if (!text) {
    if (text.error().isNotFound()) {
      writeNotFound(w);
      co_return;
    }
    // The store failed: not an unknown invoice, and not to be told as one.
    log.error().err(text.error()).msg("verify: couldn't read the kept invoice");
    writeLNURLError(w, "Couldn't check the invoice.");
    co_return;
  }
  auto inv = decodeIssuedInvoice(*text);
  // Only under the address it was issued for.
  if (!inv || inv->keepUntilUnix < nowUnix() || inv->user != getID(username, *domain, rt.s)) {
    writeNotFound(w);
    co_return;
  }

  // A settled record is final and costs no query. When the backend gives no answer, the reply
  // still goes out, with settled false.
  if (!inv->settled) {
    auto status = co_await askBackend(rt, hash, username, *domain, r.cancel);
    if (status && status->paid) {
      inv->settled = true;
      inv->preimage = status->preimage;
      // Without a time from the backend, the moment of this verify stands in for the payment time.
      inv->settledAt = status->settledAt.value_or(nowUnix());
      auto set = [st, &hash, &inv] { return st->set(hash, encodeIssuedInvoice(*inv)); };
      // A failed write is only logged: the reply still reports the payment, and the record stays
      // unsettled for a later verify to try again.
      if (auto kept = co_await exec::offload(std::move(set), r.cancel); !kept)
        log.error().err(kept.error()).str("payment hash", hash).msg("couldn't record the settled invoice");
    }
  }

  json::Value o = json::Value::object();
  o["status"] = "OK";
  o["settled"] = inv->settled;
  // The preimage is null, not an empty string, while unsettled or unknown. Both branches are
  // json::Value because the conditional needs one common type.
  o["preimage"] = inv->settled && !inv->preimage.empty() ? json::Value(inv->preimage) : json::Value(nullptr);
  o["pr"] = inv->pr;
  w.write(json::encode(o) + "\n");
}

}  // namespace hg
