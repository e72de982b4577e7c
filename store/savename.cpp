// SaveName: the registration rules on top of the store.
#include "store/savename.h"

#include <openssl/crypto.h>

#include "core/runtime.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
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

}  // namespace

Result<SaveResult> SaveName(std::string_view nameIn, std::string_view domainIn, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname) {
  // Oversized fields and non-web forward targets are refused before any of
  // them is lower-cased, fetched, sent to a backend or stored.
  if (auto ok = checkFieldSizes(nameIn, domainIn, params); !ok) return fail(ok.error());
  if (overwrite && previousname.size() > FieldLimits::kName)
    return fail(Sprintf("previous name is too long (%d bytes, at most %d)", previousname.size(), FieldLimits::kName));
  if (auto ok = checkForwardHost(params); !ok) return fail(ok.error());
  if (auto ok = checkNWCKey(params); !ok) return fail(ok.error());
  // A wallet connection is reached through the relays of its URI alone.
  if (params.Kind == "nwc") params.Host.clear();

  const std::string name = text::toLower(nameIn);
  const std::string domain = text::toLower(domainIn);

  while (!params.Host.empty() && params.Host.back() == '/') params.Host.pop_back();

  const Runtime& rt = runtime();
  const Settings& s = rt.s;
  const SaveNameHooks hooks = withDefaults(rt.saveNameHooks);
  if (!params.Npub.empty() && s.GetNostrProfile) {
    // A failed fetch only means no new picture.
    if (auto prof = hooks.getProfile(params.Npub, 0)) (void)hooks.addImage(params, prof->Picture);
  }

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

}  // namespace hg
