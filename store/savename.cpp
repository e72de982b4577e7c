// SaveName: the registration rules on top of the store.
#include "store/savename.h"

#include <openssl/crypto.h>

#include "core/runtime.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "platform/exec/completion.h"
#include "store/holding.h"
#include "store/keylock.h"
#include "store/recordcheck.h"

namespace hg {
namespace {

// rt's hooks with each empty one replaced by the real function on rt.
SaveNameHooks withDefaults(const Runtime& rt) {
  SaveNameHooks h = rt.saveNameHooks;
  if (!h.makeInvoice)
    h.makeInvoice = [&rt](const Params& p, int64_t msat, const std::optional<std::string>& pin,
                          const std::string& zap) {
      return exec::runToEnd(makeInvoiceAsync(rt, p, msat, pin, zap, exec::currentCancel()));
    };
  if (!h.getProfile)
    h.getProfile = [&rt](const std::string& npub, std::size_t index) {
      return GetNostrProfileMetaData(rt, npub, index);
    };
  if (!h.addImage) h.addImage = [&rt](Params& p, const std::string& url) { return addImageToProfile(p, url, rt.s); };
  return h;
}

// The checks made before anything of the record costs, then the name and
// domain lower-cased and the backend host without trailing "/".
struct Prepared {
  std::string name, domain;
};
Result<Prepared> prepare(std::string_view nameIn, std::string_view domainIn, Params& params, bool overwrite,
                         std::string_view previousname) {
  // Oversized fields and non-web forward targets are refused before any of
  // them is lower-cased, fetched, sent to a backend or stored.
  if (auto ok = checkFieldSizes(nameIn, domainIn, params); !ok) return fail(ok.error());
  if (overwrite && previousname.size() > FieldLimits::kName)
    return fail(Sprintf("previous name is too long (%d bytes, at most %d)", previousname.size(), FieldLimits::kName));
  if (auto ok = checkForwardHost(params); !ok) return fail(ok.error());
  if (auto ok = checkNWCKey(params); !ok) return fail(ok.error());
  // A wallet connection is reached through the relays of its URI alone.
  if (params.Kind == "nwc") params.Host.clear();

  Prepared p{text::toLower(nameIn), text::toLower(domainIn)};
  while (!params.Host.empty() && params.Host.back() == '/') params.Host.pop_back();
  return p;
}

bool wantsProfile(const Params& params, const Settings& s) { return !params.Npub.empty() && s.GetNostrProfile; }

// The keys a save locks, and what it read under them: the record and the
// PIN generation the final write requires to be still there.
struct SaveKeys {
  std::string key, prevKey;
  bool moving = false;
};
struct ReadState {
  Holding held;
  std::optional<Holding> prev;
};

Result<SaveKeys> saveKeys(const Runtime& rt, const std::string& name, const std::string& domain, bool overwrite,
                          std::string_view previousname) {
  SaveKeys k{getID(name, domain, rt.s), getID(overwrite ? previousname : name, domain, rt.s), false};
  k.moving = overwrite && k.prevKey != k.key;
  if (isHoldingKey(k.key) || isHoldingKey(k.prevKey)) return fail("name may not begin with a NUL byte");
  if (!rt.db) return fail("store is not open");
  return k;
}

// The PIN checks, under the names' locks (readers take no lock).
Result<ReadState> readRegistration(const Runtime& rt, const SaveKeys& k, const std::string& name,
                                   const std::string& domain, Params& params, std::string_view providedPin) {
  kv::Store& st = *rt.db;
  auto held = readHolding(st, k.key, rt.s);
  if (!held) return fail(held.error());
  if (held->record && !pinEquals(providedPin, held->pin)) return fail("name already exists! must provide pin");
  // A new address (a rename's target included) must be one wallets can pay;
  // a stored one is saved again under the name it has.
  if (!held->record) {
    if (auto ok = checkNewName(name); !ok) return fail(ok.error());
  }
  ReadState r{std::move(*held), std::nullopt};
  if (k.moving) {
    auto p = readHolding(st, k.prevKey, rt.s);
    if (!p) return fail(p.error());
    if (p->record && !pinEquals(providedPin, p->pin)) return fail("previous name exists! must provide its pin");
    r.prev = std::move(*p);
  }
  params.Name = name;
  params.Domain = domain;
  return r;
}

bool wantsInvoice(const Params& params) { return params.Kind != "forward"; }

Result<std::string> invoiceOutcome(Result<std::string> inv) {
  if (!inv) return fail(Sprintf("couldn't make an invoice with the given data: %w", inv.error()));
  return inv;
}

// One atomic write, compare-and-set on everything read: the record and its
// generation, and with a move the previous name's record, which is deleted
// while its generation stays (the name is given up). The key locks hold
// only within this process; when another instance on the same store changed
// either name meanwhile, nothing is written and the save is refused as for a
// name taken meanwhile.
Result<SaveResult> writeRegistration(kv::Store& st, const SaveKeys& k, const ReadState& r, const Params& params,
                                     std::string inv) {
  Params stored = params;
  stored.Pin.clear();
  const std::string value = encodeParams(stored);
  kv::Batch batch;
  if (r.prev && r.prev->record) writeHolding(batch, *r.prev, std::nullopt, r.prev->generation);
  writeHolding(batch, r.held, value, r.held.generation);
  if (auto w = st.write(batch); !w) {
    if (w.error().isConflict()) return fail("name already exists! must provide pin");
    if (auto ok = settleWrite(st, w.error(), r.held, value, r.held.generation); !ok) {
      if (k.moving) return fail(Sprintf("couldn't delete previous entry: %w", ok.error()));
      return fail(ok.error());
    }
  }
  return SaveResult{r.held.pin, std::move(inv)};
}

}  // namespace

Result<SaveResult> SaveName(const Runtime& rt, std::string_view nameIn, std::string_view domainIn, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname) {
  auto prep = prepare(nameIn, domainIn, params, overwrite, previousname);
  if (!prep) return fail(prep.error());
  const SaveNameHooks hooks = withDefaults(rt);
  if (wantsProfile(params, rt.s)) {
    // A failed fetch only means no new picture.
    if (auto prof = hooks.getProfile(params.Npub, 0)) (void)hooks.addImage(params, prof->Picture);
  }
  auto keys = saveKeys(rt, prep->name, prep->domain, overwrite, previousname);
  if (!keys) return fail(keys.error());
  KeyLocks::Guard guard = saveLocks().lock(keys->key, keys->prevKey);
  auto read = readRegistration(rt, *keys, prep->name, prep->domain, params, providedPin);
  if (!read) return fail(read.error());
  std::string inv;
  if (wantsInvoice(params)) {
    auto made = invoiceOutcome(hooks.makeInvoice(params, 1000, read->held.pin, ""));
    if (!made) return fail(made.error());
    inv = std::move(*made);
  }
  return writeRegistration(*rt.db, *keys, *read, params, std::move(inv));
}

boost::asio::awaitable<Result<SaveResult>> SaveNameAsync(const Runtime& rt, std::string nameIn, std::string domainIn,
                                                         Params& params, std::string providedPin, bool overwrite,
                                                         std::string previousname,
                                                         std::shared_ptr<exec::CancelToken> cancel) {
  auto prep = prepare(nameIn, domainIn, params, overwrite, previousname);
  if (!prep) co_return fail(prep.error());
  // Hooks set by tests are synchronous: they run on the blocking executor.
  const SaveNameHooks set = rt.saveNameHooks;
  if (wantsProfile(params, rt.s)) {
    // A failed fetch only means no new picture.
    Result<ProfileMetadata> prof = fail("");
    if (set.getProfile) {
      auto get = [&] { return set.getProfile(params.Npub, 0); };
      prof = co_await exec::offload(std::move(get), cancel);
    } else {
      prof = co_await fetchNostrProfile(rt, params.Npub, 0, cancel);
    }
    if (prof && set.addImage) {
      auto add = [&] { return set.addImage(params, prof->Picture); };
      (void)co_await exec::offload(std::move(add), cancel);
    } else if (prof)
      (void)co_await addImageToProfileAsync(params, prof->Picture, rt.s, cancel);
  }
  auto keys = saveKeys(rt, prep->name, prep->domain, overwrite, previousname);
  if (!keys) co_return fail(keys.error());
  // The names' locks are awaited and held without a thread; the store's
  // reads and write run on the blocking executor, the test invoice on the
  // backend's asynchronous calls.
  auto take = [&](std::function<void(KeyLocks::Guard)> done) {
    saveLocks().lockAsync(keys->key, keys->prevKey, std::move(done));
  };
  KeyLocks::Guard guard = co_await exec::whenComplete<KeyLocks::Guard>(std::move(take));
  auto readStep = [&] { return readRegistration(rt, *keys, prep->name, prep->domain, params, providedPin); };
  auto read = co_await exec::offload(std::move(readStep), cancel);
  if (!read) co_return fail(read.error());
  std::string inv;
  if (wantsInvoice(params)) {
    Result<std::string> made = fail("");
    if (set.makeInvoice) {
      auto call = [&] { return set.makeInvoice(params, 1000, read->held.pin, ""); };
      made = co_await exec::offload(std::move(call), cancel);
    } else {
      const std::optional<std::string> pin = read->held.pin;
      const std::string noZap;
      made = co_await makeInvoiceAsync(rt, params, 1000, pin, noZap, cancel);
    }
    made = invoiceOutcome(std::move(made));
    if (!made) co_return fail(made.error());
    inv = std::move(*made);
  }
  auto writeStep = [&] { return writeRegistration(*rt.db, *keys, *read, params, std::move(inv)); };
  co_return co_await exec::offload(std::move(writeStep), cancel);
}

boost::asio::awaitable<bool> storedName(const Runtime& rt, std::string name, std::string domain,
                                        std::shared_ptr<exec::CancelToken> cancel) {
  auto read = [&] { return GetName(rt, name, domain).has_value(); };
  co_return co_await exec::offload(std::move(read), cancel);
}

}  // namespace hg
