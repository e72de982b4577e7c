// SaveName: the registration rules on top of the store.
#include "store/savename.h"

#include <openssl/crypto.h>

#include "core/runtime.h"
#include "lnurl/invoice.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "store/holding.h"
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

}  // namespace

Result<SaveResult> SaveName(std::string_view nameIn, std::string_view domainIn, Params& params,
                            std::string_view providedPin, bool overwrite, std::string_view previousname) {
  // Oversized fields and non-web forward targets are refused before any of
  // them is lower-cased, fetched, sent to a backend or stored.
  if (auto ok = checkFieldSizes(nameIn, domainIn, params); !ok) return fail(ok.error());
  if (overwrite && previousname.size() > FieldLimits::kName)
    return fail(Sprintf("previous name is too long (%d bytes, at most %d)", previousname.size(), FieldLimits::kName));
  if (auto ok = checkForwardHost(params); !ok) return fail(ok.error());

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
  const std::string prevKey = overwrite ? getID(previousname, domain) : key;
  const bool moving = overwrite && prevKey != key;
  if (isHoldingKey(key) || isHoldingKey(prevKey)) return fail("name may not begin with a NUL byte");

  kv::Store* st = rt.db;
  if (!st) return fail("store is not open");

  KeyLocks::Guard guard = saveLocks().lock(key, prevKey);

  // The record and the PIN generation as read here are what the final
  // write requires to be still there (readers take no lock).
  auto held = readHolding(*st, key);
  if (!held) return fail(held.error());
  const std::string& pin = held->pin;
  if (held->record && !pinEquals(providedPin, pin)) return fail("name already exists! must provide pin");
  // A new address (a rename's target included) must be one wallets can pay;
  // a stored one is saved again under the name it has.
  if (!held->record) {
    if (auto ok = checkNewName(name); !ok) return fail(ok.error());
  }

  std::optional<Holding> prev;
  if (moving) {
    auto p = readHolding(*st, prevKey);
    if (!p) return fail(p.error());
    if (p->record && !pinEquals(providedPin, p->pin)) return fail("previous name exists! must provide its pin");
    prev = std::move(*p);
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

  // One atomic write, compare-and-set on everything read above: the record
  // and its generation, and with a move the previous name's record, which
  // is deleted while its generation stays (the name is given up). The key
  // locks hold only within this process; when another instance on the same
  // store changed either name meanwhile, nothing is written and the save
  // is refused as for a name taken meanwhile.
  Params stored = params;
  stored.Pin.clear();
  const std::string value = encodeParams(stored);
  kv::Batch batch;
  if (prev && prev->record) writeHolding(batch, *prev, std::nullopt, prev->generation);
  writeHolding(batch, *held, value, held->generation);
  if (auto r = st->write(batch); !r) {
    if (r.error().isConflict()) return fail("name already exists! must provide pin");
    if (auto ok = settleWrite(*st, r.error(), *held, value, held->generation); !ok) {
      if (moving) return fail(Sprintf("couldn't delete previous entry: %w", ok.error()));
      return fail(ok.error());
    }
  }
  return out;
}

}  // namespace hg
