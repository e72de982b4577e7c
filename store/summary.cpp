/*
 * Reduces a decoded user record to a few ready values and finds that reduction for a name and
 * domain. With a record cache the look-up goes through it; without one each call fetches and
 * reduces the whole record, passing on the error of a failed fetch.
 */
#include "store/summary.h"

#include "core/runtime.h"
#include "platform/base/text.h"
#include "platform/codec/codec.h"
#include "platform/nostr/nip19.h"
#include "store/recordcache.h"

namespace hg {

RecordSummary summarize(const Params& p) {
  RecordSummary out;
  out.forward = p.Kind == "forward";
  if (out.forward) out.host = p.Host;
  out.hasPicture = !p.Image.DataURI.empty();
  out.minSendable = text::parseInt64(p.MinSendable);
  out.maxSendable = text::parseInt64(p.MaxSendable);
  if (p.Npub.empty()) return out;
  // Other stands until a decode proves better, so undecodable text is kept as stored. An nsec
  // leaves here without its text, so the private key goes no further.
  out.npubForm = RecordSummary::NpubForm::Other;
  auto d = nostr::nip19Decode(p.Npub);
  if (d && d->prefix == "nsec") {
    out.npubForm = RecordSummary::NpubForm::Secret;
  } else if (d && d->isKey() && d->hex.size() == 64) {
    auto bytes = codec::hexDecode(d->hex);
    if (bytes && bytes->size() == 32) {
      std::copy(bytes->begin(), bytes->end(), out.npubKey.begin());
      out.npubForm = RecordSummary::NpubForm::Key;
    }
  }
  if (out.npubForm == RecordSummary::NpubForm::Other) out.npubText = p.Npub;
  return out;
}

Result<RecordSummary> GetSummary(const Runtime& rt, std::string_view name, std::string_view domain) {
  if (rt.records) return rt.records->summary(getID(name, domain, rt.s));
  auto rec = GetRecord(rt, name, domain);  // no cache in front of the store: from the whole record
  if (!rec) return fail(rec.error());
  return summarize(**rec);
}

}  // namespace hg
