/*
 * Checks that a payment watch survives storage: records are encoded and decoded again, malformed
 * texts are refused, and start-up resumption runs over a temporary store. The resume tests write
 * encoded records straight into the store, install it through a ScopedRuntime and call
 * resumeWatches inside that scope. They then judge the outcome by the log lines, the number of
 * active watches and what is left in the store.
 */
#include "zaps/watchrecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lnurl/testutil.h"
#include "store/store_testing.h"
#include "zaps/waitforinvoice.h"
#include "zaps/watch_testing.h"
#include "zaps/watchstore.h"

namespace hg {
namespace {

const char* const kInvoice = testing::kExampleInvoice;

TEST(WatchRecord, RoundTrips) {
  WatchRecord w;
  w.record.PR = kInvoice;
  // Characters that some JSON writers escape must come back unchanged, as must the JSON text
  // nested in the description tag below.
  w.record.Comment = "thanks <3 & more";
  w.record.Sender = "npub1sender";
  w.record.Note = "note1x";
  w.record.Nip57Receipt.kind = 9735;
  w.record.Nip57Receipt.tags = std::vector<nostr::Tag>{{"p", "ab"}, {"description", "{\"kind\":9734}"}};
  w.record.Nip57Receipt.content = "";
  w.record.Nip57ReceiptRelays = {"wss://a", "wss://b"};
  w.params.Kind = "lnd";
  w.params.Host = "https://node:8080";
  w.params.Key = "mac";
  w.params.Npub = "npub1user";
  w.params.NotifyZaps = true;
  // Too large for 32 bits and not a whole second, so a narrowed or rounded deadline would fail the
  // comparison.
  w.deadlineUnixMs = 1766300000123;

  auto back = decodeWatch(encodeWatch(w));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->record.PR, kInvoice);
  EXPECT_EQ(back->record.Comment, w.record.Comment);
  EXPECT_EQ(back->record.Sender, w.record.Sender);
  EXPECT_EQ(back->record.Note, w.record.Note);
  EXPECT_EQ(nostr::eventToJson(back->record.Nip57Receipt), nostr::eventToJson(w.record.Nip57Receipt));
  EXPECT_EQ(back->record.Nip57ReceiptRelays, w.record.Nip57ReceiptRelays);
  // Nothing here fills ParsedInvoice, so the hash can only come from decodeWatch decoding PR
  // again.
  EXPECT_EQ(back->record.ParsedInvoice.paymentHash, testing::kExampleInvoiceHash);
  EXPECT_EQ(encodeParams(back->params), encodeParams(w.params));
  EXPECT_EQ(back->deadlineUnixMs, w.deadlineUnixMs);

  // A plain payment has no receipt draft and stays without one.
  WatchRecord plain = w;
  // An event with no tags set must come back with tags unset, not as an empty list. The progress
  // was left at its defaults and must decode to no flag set and no message.
  plain.record.Nip57Receipt = nostr::Event{};
  auto p = decodeWatch(encodeWatch(plain));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->record.Nip57Receipt.tags);
  EXPECT_FALSE(p->progress.claimed || p->progress.receiptSent || p->progress.messageSent || p->progress.message);

  // A paid watch keeps how far its delivery got, the message event whole.
  WatchRecord paid = w;
  paid.progress.claimed = true;
  paid.progress.receiptSent = true;
  nostr::Event dm;
  dm.id = std::string(64, 'a');
  dm.kind = 4;
  dm.created_at = 1766300000;
  dm.tags = std::vector<nostr::Tag>{{"p", "ab"}};
  dm.content = "cipher?iv=x";
  paid.progress.message = dm;
  auto g = decodeWatch(encodeWatch(paid));
  ASSERT_TRUE(g) << g.error().text;
  EXPECT_TRUE(g->progress.claimed);
  EXPECT_TRUE(g->progress.receiptSent);
  // A message that is present while messageSent is false is the state between building the message
  // and a relay accepting it. Both facts must survive, so that a restart sends the same event
  // again.
  EXPECT_FALSE(g->progress.messageSent);
  ASSERT_TRUE(g->progress.message);
  EXPECT_EQ(nostr::eventToJson(*g->progress.message), nostr::eventToJson(dm));
}

// Each text is broken at one stage of decoding, and the expected error shows which check refused
// it. The relays case also lacks params and a deadline, yet must report the relays, so the order
// of the checks matters here too.
TEST(WatchRecord, RefusesWhatIsNotOne) {
  const std::string inv = std::string("\"") + kInvoice + "\"";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "watch record is not JSON: "},
      {"[]", "watch record is not a JSON object"},
      {"{}", "watch record: no invoice"},
      {R"({"pr":"lnbc1junk"})", "watch record: invoice: "},
      {R"({"pr":)" + inv + R"(,"relays":"x"})", "watch record: relays are not a list"},
      {R"({"pr":)" + inv + "}", "watch record: no user record"},
      {R"({"pr":)" + inv + R"(,"params":{"kind":1}})", "watch record: user record: "},
      {R"({"pr":)" + inv + R"(,"params":{},"deadline":"soon"})", "watch record: no deadline"},
      {R"({"pr":)" + inv + R"(,"params":{},"deadline":1,"receiptSent":"yes"})",
       "watch record: receiptSent is not a boolean"},
      {R"({"pr":)" + inv + R"(,"params":{},"deadline":1,"message":[]})", "watch record: message: "},
  };
  // Only the start of the error is compared, because several messages go on with details from the
  // parser underneath.
  for (const auto& c : cases) {
    auto r = decodeWatch(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.text << " -> " << r.error().text;
  }
}

}  // namespace
}  // namespace hg

namespace hg {
namespace {

// A watch of the example invoice whose time ran out long ago.
WatchRecord expiredWatch() {
  // ParsedInvoice stays empty, so storeWatch would skip this record for want of a payment hash;
  // the tests set it under the known hash themselves.
  WatchRecord w;
  w.record.PR = kInvoice;
  w.params.Kind = "lnd";
  w.params.Host = "http://127.0.0.1:1";  // a poll would fail the watch
  // One millisecond after the Unix epoch, so pollsLeft gives -1 at any present time.
  w.deadlineUnixMs = 1;
  return w;
}

// Start-up drops what cannot be resumed: an undecodable record and a watch
// whose time ran out while the server was down. Neither starts a watch.
TEST(ResumeWatches, DropsUndecodableAndExpired) {
  testing::TempDir dir;
  auto st = kv::open(dir.sub("watches.db"));
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE((*st)->set(testing::kExampleInvoiceHash, encodeWatch(expiredWatch())));
  ASSERT_TRUE((*st)->set("garbage", "{not json"));
  lnurltest::LogCapture logs;
  {
    // The runtime gets a raw pointer while st keeps ownership; st is declared outside this scope
    // and so outlives it.
    ScopedRuntime withWatches([&](Runtime& rt) { rt.watchDb = st->get(); });
    resumeWatches(runtime());
  }

  EXPECT_TRUE(logs.has("DBG Timed out \"NIP57 wait for payment\"=" + testing::kExampleInvoiceHash));
  EXPECT_TRUE(logs.has("dropping a stored watch that does not decode"));
  EXPECT_EQ(activeWatches(), 0u);
  auto it = (*st)->iterate();
  // An iterator that is invalid right after seeking to the first key means an empty store: both
  // records were deleted.
  it->seekToFirst();
  EXPECT_FALSE(it->valid());
}

// A watch found paid before the stop finishes whatever the time: resumed,
// not timed out, it ends as paid without a poll and its record goes.
TEST(ResumeWatches, APaidWatchFinishesPastItsDeadline) {
  testing::TempDir dir;
  auto st = kv::open(dir.sub("watches.db"));
  ASSERT_TRUE(st) << st.error().text;
  WatchRecord paid = expiredWatch();
  // This flag alone separates the record from the expired one above: resumeWatches gives it a
  // countdown of 0 without looking at the deadline of 1.
  paid.progress.claimed = true;
  ASSERT_TRUE((*st)->set(testing::kExampleInvoiceHash, encodeWatch(paid)));
  lnurltest::LogCapture logs;
  {
    ScopedRuntime withWatches([&](Runtime& rt) { rt.watchDb = st->get(); });
    resumeWatches(runtime());
    // Waits up to 3000 times 10 ms, about 30 seconds, and stops as soon as no watch is active. It
    // waits inside the scope so that the store stays installed while the watch finishes.
    for (int i = 0; i < 3000 && activeWatches() != 0; ++i)  // a failure bound only
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.has("DBG Paid \"NIP57 wait for payment\"=" + testing::kExampleInvoiceHash));
  EXPECT_FALSE(logs.has("Timed out"));
  // Asks for not-found in particular, so another read failure does not pass for a deleted record.
  EXPECT_TRUE((*st)->get(testing::kExampleInvoiceHash).error().isNotFound());
}

}  // namespace
}  // namespace hg
