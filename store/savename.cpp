// SaveName: the registration rules on top of the store.
#include "store/savename.h"

#include <openssl/crypto.h>

#include "core/runtime.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/exec/await.h"
#include "store/keylock.h"
#include "store/recordcheck.h"

namespace hg {
namespace {

// The runtime's hooks with each empty one replaced by the real function.
SaveNameHooks withDefaults(SaveNameHooks h) {
  if (!h.makeInvoice)
    h.makeInvoice = [](const Params& p, int64_t msat, const std::optional<std::string>& pin, const std::string& zap) {
      return makeInvoice(p, msat, pin, zap);
    };
  if (!h.getProfile)
    h.getProfile = [](const std::string& npub, std::size_t index) { return GetNostrProfileMetaData(npub, index); };
  if (!h.addImage) h.addImage = [](Params& p, const std::string& url) { return addImageToProfile(p, url); };
  return h;
}

// Whether a record is stored under key. Only the store's not-found means
// "no record"; any other failure is returned so the save stops unchanged.
Result<bool> exists(kv::Store& st, const std::string& key) {
  auto v = st.get(key);
  if (v) return true;
  if (v.error().isNotFound()) return false;
  return fail(v.error());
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

  Prepared p{text::toLower(nameIn), text::toLower(domainIn)};
  while (!params.Host.empty() && params.Host.back() == '/') params.Host.pop_back();
  return p;
}

bool wantsProfile(const Params& params, const Settings& s) { return !params.Npub.empty() && s.GetNostrProfile; }

// The PIN checks, the test invoice and the write, under the names' locks.
Result<SaveResult> storeRegistration(const std::string& name, const std::string& domain, Params& params,
                                     std::string_view providedPin, bool overwrite, std::string_view previousname,
                                     const SaveNameHooks& hooks) {
  const Runtime& rt = runtime();
  const std::string key = getID(name, domain);
  const std::string pin = ComputePIN(name, domain);
  const std::string prevKey = overwrite ? getID(previousname, domain) : key;
  const bool moving = overwrite && prevKey != key;

  kv::Store* st = rt.db;
  if (!st) return fail("store is not open");

  KeyLocks::Guard guard = saveLocks().lock(key, prevKey);

  auto have = exists(*st, key);
  if (!have) return fail(have.error());
  if (*have && !pinEquals(providedPin, pin)) return fail("name already exists! must provide pin");

  if (moving) {
    auto havePrev = exists(*st, prevKey);
    if (!havePrev) return fail(havePrev.error());
    if (*havePrev && !pinEquals(providedPin, ComputePIN(previousname, domain)))
      return fail("previous name exists! must provide its pin");
  }

  params.Name = name;
  params.Domain = domain;

  SaveResult out;
  out.pin = pin;
  if (params.Kind != "forward") {
    auto inv = hooks.makeInvoice(params, 1000, pin, "");
    if (!inv) return fail(Sprintf("couldn't make an invoice with the given data: %w", inv.error()));
    out.inv = std::move(*inv);
  }

  // One atomic write: a move deletes the previous key and writes the new one
  // together, so a failure leaves both names as they were. A name that was
  // free when read is written only if it is still free: another instance on
  // the same store may have claimed it meanwhile (the key lock holds only
  // within this process), and then this save is refused as for a taken name.
  Params stored = params;
  stored.Pin.clear();
  kv::Batch batch;
  if (moving) batch.del(prevKey);
  if (*have)
    batch.set(key, encodeParams(stored));
  else
    batch.insert(key, encodeParams(stored));
  if (auto r = st->write(batch); !r) {
    if (r.error().isConflict()) return fail("name already exists! must provide pin");
    if (moving) return fail(Sprintf("couldn't delete previous entry: %w", r.error()));
    return fail(r.error());
  }
  return out;
}

}  // namespace

Result<SaveResult> SaveName(std::string_view nameIn, std::string_view domainIn, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname) {
  auto prep = prepare(nameIn, domainIn, params, overwrite, previousname);
  if (!prep) return fail(prep.error());
  const Runtime& rt = runtime();
  const SaveNameHooks hooks = withDefaults(rt.saveNameHooks);
  if (wantsProfile(params, rt.s)) {
    // A failed fetch only means no new picture.
    if (auto prof = hooks.getProfile(params.Npub, 0)) (void)hooks.addImage(params, prof->Picture);
  }
  return storeRegistration(prep->name, prep->domain, params, providedPin, overwrite, previousname, hooks);
}

boost::asio::awaitable<Result<SaveResult>> SaveNameAsync(std::string nameIn, std::string domainIn, Params& params,
                                                         std::string providedPin, bool overwrite,
                                                         std::string previousname,
                                                         std::shared_ptr<exec::CancelToken> cancel) {
  auto prep = prepare(nameIn, domainIn, params, overwrite, previousname);
  if (!prep) co_return fail(prep.error());
  const Runtime& rt = runtime();
  // Hooks set by tests are synchronous: they run on the blocking executor.
  const SaveNameHooks set = rt.saveNameHooks;
  if (wantsProfile(params, rt.s)) {
    // A failed fetch only means no new picture.
    Result<ProfileMetadata> prof = fail("");
    if (set.getProfile)
      prof = co_await exec::offload([&] { return set.getProfile(params.Npub, 0); }, cancel);
    else
      prof = co_await fetchNostrProfile(params.Npub, 0, cancel);
    if (prof && set.addImage)
      (void)co_await exec::offload([&] { return set.addImage(params, prof->Picture); }, cancel);
    else if (prof)
      (void)co_await addImageToProfileAsync(params, prof->Picture, cancel);
  }
  // The store and the test invoice wait on the blocking executor.
  const SaveNameHooks hooks = withDefaults(set);
  co_return co_await exec::offload(
      [&] { return storeRegistration(prep->name, prep->domain, params, providedPin, overwrite, previousname, hooks); },
      cancel);
}

boost::asio::awaitable<bool> storedName(std::string name, std::string domain,
                                        std::shared_ptr<exec::CancelToken> cancel) {
  co_return co_await exec::offload([&] { return GetName(name, domain).has_value(); }, cancel);
}

}  // namespace hg
