/*
 * Turns a payment watch into JSON text and back, and works out how many polls a resumed watch has
 * left. Encoding leaves out the optional parts that are unset and decoding gives them their
 * defaults, so a key must be changed in both functions together. Decoding stops at the first part
 * that fails and returns its error, never a half-filled record.
 */
#include "zaps/watchrecord.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/json/json.h"

namespace hg {

std::string encodeWatch(const WatchRecord& w) {
  json::Value v = json::Value::object();
  v["pr"] = w.record.PR;
  v["comment"] = w.record.Comment;
  v["sender"] = w.record.Sender;
  v["note"] = w.record.Note;
  // A receipt draft counts as present only when its tags are set; without them nothing is stored
  // and decoding yields a default event.
  if (w.record.Nip57Receipt.tags) v["receipt"] = nostr::eventToJson(w.record.Nip57Receipt);
  v["relays"] = w.record.Nip57ReceiptRelays;
  v["params"] = paramsToJson(w.params);
  v["deadline"] = w.deadlineUnixMs;
  // The lease goes with the owner: with no owner, leaseUntilMs is dropped even if set, and decodes
  // as 0.
  if (!w.owner.empty()) {
    v["owner"] = w.owner;
    v["lease"] = w.leaseUntilMs;
  }
  const WatchProgress& g = w.progress;
  if (g.claimed) v["claimed"] = true;
  if (g.receiptSent) v["receiptSent"] = true;
  if (g.message) v["message"] = nostr::eventToJson(*g.message);
  if (g.messageSent) v["messageSent"] = true;
  return json::encode(v);
}

Result<WatchRecord> decodeWatch(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(Sprintf("watch record is not JSON: %w", v.error()));
  if (!v->is_object()) return fail("watch record is not a JSON object");
  WatchRecord w;
  LNURLPayValuesCustom& r = w.record;
  for (auto [name, field] : {std::pair{"pr", &r.PR}, {"comment", &r.Comment}, {"sender", &r.Sender}, {"note", &r.Note}})
    if (auto s = json::readString(*v, name, *field); !s) return fail(Sprintf("watch record: %w", s.error()));
  if (r.PR.empty()) return fail("watch record: no invoice");
  auto inv = ln::decodeBolt11(r.PR);
  if (!inv) return fail(Sprintf("watch record: invoice: %w", inv.error()));
  // The parsed invoice is not stored but rebuilt from pr, so the two cannot disagree.
  r.ParsedInvoice = std::move(*inv);

  if (const json::Value* e = json::member(*v, "receipt"); e && !e->is_null()) {
    auto ev = nostr::eventFromJson(*e);
    if (!ev) return fail(Sprintf("watch record: receipt: %w", ev.error()));
    r.Nip57Receipt = std::move(*ev);
  }
  if (const json::Value* rl = json::member(*v, "relays"); rl && !rl->is_null()) {
    if (!rl->is_array()) return fail("watch record: relays are not a list");
    for (const auto& x : *rl) {
      if (!x.is_string()) return fail("watch record: a relay is not a text");
      r.Nip57ReceiptRelays.push_back(x.get<std::string>());
    }
  }
  const json::Value* p = json::member(*v, "params");
  if (!p) return fail("watch record: no user record");
  auto params = paramsFromJson(*p);
  if (!params) return fail(Sprintf("watch record: user record: %w", params.error()));
  w.params = std::move(*params);
  const json::Value* d = json::member(*v, "deadline");
  // Required, unlike the lease: a default of 0 would make pollsLeft treat the watch as long over.
  if (!d || !d->is_number_integer()) return fail("watch record: no deadline");
  w.deadlineUnixMs = d->get<int64_t>();
  if (auto o = json::readString(*v, "owner", w.owner); !o) return fail(Sprintf("watch record: %w", o.error()));
  if (const json::Value* l = json::member(*v, "lease"); l && !l->is_null()) {
    if (!l->is_number_integer()) return fail("watch record: lease is not a number");
    w.leaseUntilMs = l->get<int64_t>();
  }
  WatchProgress& g = w.progress;
  for (auto [name, flag] :
       {std::pair{"claimed", &g.claimed}, {"receiptSent", &g.receiptSent}, {"messageSent", &g.messageSent}}) {
    const json::Value* c = json::member(*v, name);
    // Absent or null leaves the flag false; another type, such as the number 1, fails the record.
    if (!c || c->is_null()) continue;
    if (!c->is_boolean()) return fail(Sprintf("watch record: %s is not a boolean", name));
    *flag = c->get<bool>();
  }
  if (const json::Value* m = json::member(*v, "message"); m && !m->is_null()) {
    auto ev = nostr::eventFromJson(*m);
    if (!ev) return fail(Sprintf("watch record: message: %w", ev.error()));
    g.message = std::move(*ev);
  }
  return w;
}

int pollsLeft(int64_t deadlineUnixMs, int64_t nowUnixMs, std::chrono::milliseconds period, int countdown) {
  const int64_t left = deadlineUnixMs - nowUnixMs;
  if (left <= 0) return -1;
  // A period below 1 ms counts as 1, which keeps the division from being by zero.
  const int64_t p = std::max<int64_t>(1, period.count());
  // The first poll is not counted: 7000 ms left at 100 ms gives 70 - 1 = 69. With 50 ms left, 0 -
  // 1 is raised to 0, since -1 means the deadline has passed. Capping at countdown before the cast
  // keeps a distant deadline from overflowing int.
  return static_cast<int>(std::min<int64_t>(countdown, std::max<int64_t>(0, left / p - 1)));
}

}  // namespace hg
