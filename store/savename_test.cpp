/*
 * Runs saves through SaveName and SaveNameAsync and checks the result, the params handed back and
 * the bytes left in the store. The fixture puts a recording invoice maker into the runtime's
 * hooks, so a save needs no backend. Its during callback runs between a save's read and its write,
 * where tests hold the save up or change the store behind its back. Other tests swap in a store
 * double that fails reads, batches or the report of a write. The callback runs while the save
 * holds its key lock, so a save of the same name from inside it would wait on itself.
 */
#include "store/savename.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/exec/exec.h"
#include "store/holding.h"
#include "store/keylock.h"
#include "store/recordcheck.h"
#include "store/store_testing.h"
#include "tests/support/node_peer.h"
#include "tests/support/store_double.h"

namespace hg {
namespace {

// Invoice maker stand-in: kind "fail" fails, every other kind gets an
// invoice naming the PIN it was given.
struct FakeInvoices {
  // Guards calls alone. The callback below is not covered, so it has to be set before the saves
  // that use it start.
  std::mutex mu;
  std::vector<Params> calls;
  std::function<void(const Params&)> during;  // runs inside the call

  // The hook captures this, so the object must stay where it is for as long as saves may run
  // through the runtime.
  void install(ScopedRuntime& scope) {
    scope.edit([this](Runtime& rt) {
      rt.saveNameHooks.makeInvoice = [this](const Params& p, int64_t msat, const std::optional<std::string>& pin,
                                            const std::string& zap) -> Result<std::string> {
        {
          // The lock ends before during runs. A callback that blocks would otherwise keep a second
          // save from recording its call, and count() from returning.
          std::lock_guard g(mu);
          calls.push_back(p);
        }
        if (during) during(p);
        // Checks the caller's side of the hook: 1000 msat, the PIN the save is about to return,
        // and no zap text. A mismatch comes back as a failed invoice, so it shows up as a failed
        // save.
        if (msat != 1000 || !pin || !zap.empty()) return fail("unexpected arguments");
        if (p.Kind == "fail") return fail("backend down");
        // Carrying the PIN in the invoice lets a test see that the invoice was made with the same
        // PIN the save returns.
        return "lnbc10n1" + *pin;
      };
    });
  }
  std::size_t count() {
    std::lock_guard g(mu);
    return calls.size();
  }
};

class SaveNameTest : public testing::StoreTest {
 protected:
  // Every test starts with the fake in place; those that want the real invoice maker clear the
  // hooks themselves.
  void SetUp() override {
    StoreTest::SetUp();
    fake.install(scope);
  }
  // Name and Domain stay empty because SaveName fills them in. The default host is a web address,
  // so the same record also passes as a "forward" one.
  static Params rec(std::string kind, std::string host = "https://node.example") {
    Params p;
    p.Kind = std::move(kind);
    p.Host = std::move(host);
    p.Key = "k";
    return p;
  }
  // Takes p by value, so what SaveName changes in its params (name, host, picture) is lost to the
  // caller. Tests that look at those changes call SaveName directly.
  Result<SaveResult> save(std::string_view name, Params p, std::string_view pin = "", bool overwrite = false,
                          std::string_view prev = "", std::string_view domain = "example.com") {
    return SaveName(runtime(), name, domain, p, pin, overwrite, prev);
  }
  // Reads by raw store key, not through GetName, so the key itself is checked too. A value that
  // does not decode fails the test but returns an empty record, letting the remaining checks run.
  Params stored(const std::string& key) {
    auto p = decodeParams(raw(key));
    EXPECT_TRUE(p.has_value()) << key;
    return p ? *p : Params{};
  }
  FakeInvoices fake;
};

TEST_F(SaveNameTest, FirstSaveLowerCasesAndStripsHost) {
  Params p = rec("lnd", "https://node.example/a//b///");
  // The written copy has its Pin cleared, while the caller's params keep theirs. That is why the
  // expected record below is a copy of p with Pin cleared before it is encoded.
  p.Pin = "should-not-be-stored";
  auto r = SaveName(runtime(), "ALice", "Example.COM", p, "", false, "");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const std::string pin = ComputePIN("alice", "example.com", runtime().s);
  EXPECT_EQ(r->pin, pin);
  EXPECT_EQ(r->inv, "lnbc10n1" + pin);
  EXPECT_EQ(p.Name, "alice");
  EXPECT_EQ(p.Domain, "example.com");
  // Only the trailing run of slashes goes: "/a//b///" loses three and keeps the double slash
  // inside the path.
  EXPECT_EQ(p.Host, "https://node.example/a//b");

  ASSERT_EQ(fake.count(), 1u);
  // The name is set in readRegistration, before the invoice is asked for, so the backend already
  // sees the lower-cased form.
  EXPECT_EQ(fake.calls[0].Name, "alice");
  EXPECT_EQ(fake.calls[0].Host, "https://node.example/a//b");

  Params want = p;
  want.Pin.clear();
  EXPECT_EQ(raw("alice@example.com"), encodeParams(want));
}

// A "forward" record skips the invoice step altogether, so the result's inv stays empty and the
// fake records no call. The trailing slash is stripped as for other kinds.
TEST_F(SaveNameTest, ForwardNeedsNoBackend) {
  auto r = save("fwd", rec("forward", "https://elsewhere.example/lnurlp/x/"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->inv, "");
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_EQ(stored("fwd@example.com").Host, "https://elsewhere.example/lnurlp/x");
}

// Every field is refused above its limit, before the backend is asked or
// anything stored; a value at the limit is saved.
TEST_F(SaveNameTest, OversizedFieldsRefused) {
  using L = FieldLimits;
  // The field label doubles as the start of the expected error text, so it must match the name
  // checkFieldSizes reports. fill sets that one field, or the name or domain, to a value of
  // exactly n bytes.
  struct Case {
    std::string field;
    std::size_t limit;
    std::function<void(Params&, std::string&, std::string&, std::size_t)> fill;
  };
  // Builds a fill function for a plain string field from its member pointer.
  auto text = [](std::string Params::*m) {
    return [m](Params& p, std::string&, std::string&, std::size_t n) { p.*m = std::string(n, 'a'); };
  };
  const std::vector<Case> cases = {
      {"name", L::kName, [](Params&, std::string& name, std::string&, std::size_t n) { name = std::string(n, 'n'); }},
      {"domain", L::kDomain,
       [](Params&, std::string&, std::string& domain, std::size_t n) { domain = std::string(n - 4, 'd') + ".com"; }},
      {"host", L::kHost,
       [](Params& p, std::string&, std::string&, std::size_t n) { p.Host = "https://h/" + std::string(n - 10, 'p'); }},
      {"key", L::kKey, text(&Params::Key)},
      {"pak", L::kPakWaki, text(&Params::Pak)},
      {"waki", L::kPakWaki, text(&Params::Waki)},
      {"nodeid", L::kNodeId, text(&Params::NodeId)},
      {"rune", L::kRune, text(&Params::Rune)},
      {"minSendable", L::kAmount, text(&Params::MinSendable)},
      {"maxSendable", L::kAmount, text(&Params::MaxSendable)},
      {"npub", L::kNpub, text(&Params::Npub)},
      {"Image.DataURI", L::kImageDataURI,
       [](Params& p, std::string&, std::string&, std::size_t n) { p.Image.DataURI = std::string(n, 'i'); }},
      {"Image.Bytes", L::kImageBytes,
       [](Params& p, std::string&, std::string&, std::size_t n) { p.Image.Bytes.assign(n, 0xff); }},
  };
  // Goes up only after a successful save, so the next attempt gets an unused name. Without that, a
  // save at the limit could run into an existing record and be refused for its PIN, and the check
  // that an oversized record was not stored could find an earlier one.
  int saved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    for (std::size_t n : {c.limit, c.limit + 1}) {
      std::string name = "user" + std::to_string(saved), domain = "example.com";
      Params p = rec("lnd");
      c.fill(p, name, domain, n);
      std::size_t calls = fake.count();
      auto r = SaveName(runtime(), name, domain, p, "", false, "");
      // The size check lets 256 bytes through, so this refusal comes later, from checkNewName in
      // readRegistration, which applies because no record holds the name.
      if (n == c.limit && c.field == std::string("name")) {
        // Within the size limit, yet longer than a new name may be.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "invalid name: use 1 to 64 of a-z 0-9 - _ .");
        continue;
      }
      if (n == c.limit) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        ++saved;
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, Sprintf("%s is too long (%d bytes, at most %d)", c.field, n, c.limit));
      EXPECT_EQ(fake.count(), calls);  // no backend asked
      EXPECT_FALSE(GetName(runtime(), name, domain).has_value());
    }
  }
  // The 5 MB host and 1 MB name of the flood are refused at once.
  Params huge = rec("forward", "https://h/" + std::string(5u << 20, 'x'));
  // Name and host are both over their limits; the error names the name because fields are checked
  // in record order. 1 << 20 is the 1048576 of the message.
  auto r = save(std::string(1u << 20, 'n'), huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "name is too long (1048576 bytes, at most 256)");
  // A move names its previous name too.
  auto moved = save("fresh", rec("lnd"), "", true, std::string(L::kName + 1, 'p'));
  // The limit on the previous name applies only when overwrite is set, which is why this save
  // passes true.
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, "previous name is too long (257 bytes, at most 256)");
}

// A forward target must be a web address; nothing else is stored.
TEST_F(SaveNameTest, ForwardHostMustBeWebAddress) {
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://elsewhere.example/.well-known/lnurlp/x", true},
      {"http://127.0.0.1:8080/lnurlp", true},
      {"HTTPS://Upper.example", true},
      {"https://user@h.example/x", true},
      {"", true},  // no target (older forms send none)
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"JavaScript://h/%0aalert(1)", false},
      {"ftp://files.example/x", false},
      {"//h.example/x", false},
      {"elsewhere.example/x", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/x", false},
      {"https://:443/x", false},
      {"https://h.example/a b", false},
      {"https://h.example/\nSet-Cookie: x", false},
      {std::string("https://h.example/\0x", 19), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A fresh name for each host, so a refusal can only come from the host and not from a record
    // saved by an earlier case.
    const std::string name = "fwd" + std::to_string(i++);
    auto r = save(name, rec("forward", c.host));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "forward host must be an http or https URL");
    }
    EXPECT_EQ(GetName(runtime(), name, "example.com").has_value(), c.ok);
  }
  // Another kind's host is the backend's business, not a redirect target.
  EXPECT_TRUE(save("node", rec("lnd", "node.example:8080")).has_value());
}

TEST_F(SaveNameTest, UnknownKindWithTheRealInvoiceMaker) {
  // Drops the fake that SetUp installed. With empty hooks the save falls back to makeInvoiceAsync,
  // whose error for this kind arrives wrapped by invoiceOutcome.
  scope.edit([](Runtime& rt) { rt.saveNameHooks = {}; });
  auto r = save("alice", rec("carrier-pigeon"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "couldn't make an invoice with the given data: missing backend params");
  EXPECT_FALSE(has("alice@example.com"));
}

// The invoice is asked for before the batch is built, so a failing backend leaves the name free.
TEST_F(SaveNameTest, FailedInvoiceIsWrappedAndStoresNothing) {
  auto r = save("alice", rec("fail"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "couldn't make an invoice with the given data: backend down");
  EXPECT_FALSE(has("alice@example.com"));
}

TEST_F(SaveNameTest, ReplaceNeedsTheExactPin) {
  Params first = rec("lnd");
  first.MinSendable = "5000";
  ASSERT_TRUE(save("alice", first).has_value());
  const std::string before = raw("alice@example.com");
  const std::string pin = ComputePIN("alice", "example.com", runtime().s);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Four near misses: no PIN, the right one in upper case, the right one without its first
  // character, and bytes that are not text. The length 4 keeps the NUL and the two characters
  // after it in the last one.
  for (std::string_view bad : {std::string_view(""), std::string_view(upper), std::string_view(pin).substr(1),
                               std::string_view("\xff\x00zz", 4)}) {
    auto r = save("Alice", rec("lnbits"), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "name already exists! must provide pin");
    EXPECT_EQ(raw("alice@example.com"), before);
  }

  auto ok = save("ALICE", rec("lnbits", "https://other"), pin);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  // A replace writes the generation back as it was read, so the owner's PIN stays the same.
  EXPECT_EQ(ok->pin, pin);
  Params now = stored("alice@example.com");
  EXPECT_EQ(now.Kind, "lnbits");
  EXPECT_EQ(now.MinSendable, "");  // the whole record is replaced

  // The PIN is worked out from the settings and not read from the record, so changing the secret
  // alone makes the PIN accepted a moment ago wrong.
  scope.editSettings([](Settings& s) { s.Secret = "rotated"; });
  auto stale = save("alice", rec("lnd"), pin);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text, "name already exists! must provide pin");
}

// With GlobalUsers the store key is the bare name, so a save for b.org meets the record made for
// a.org. The domain does not enter the PIN either: one computed for "whatever" is accepted, and
// the record then carries the new domain.
TEST_F(SaveNameTest, GlobalUsersNameTakenOnAnotherDomain) {
  scope.editSettings([](Settings& s) { s.GlobalUsers = true; });
  ASSERT_TRUE(save("alice", rec("lnd"), "", false, "", "a.org").has_value());
  auto r = save("alice", rec("lnd"), "", false, "", "b.org");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "name already exists! must provide pin");
  auto ok = save("alice", rec("lnd"), ComputePIN("alice", "whatever", runtime().s), false, "", "b.org");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(stored("alice").Domain, "b.org");
}

TEST_F(SaveNameTest, MoveToAFreeName) {
  ASSERT_TRUE(save("old", rec("lnd")).has_value());
  const std::string oldPin = ComputePIN("old", "example.com", runtime().s);
  const std::string before = raw("old@example.com");

  // The target is free and needs no PIN, but the previous name has a record, so its own PIN is
  // required; the one belonging to the new name does not help.
  auto wrong = save("new", rec("lnd"), ComputePIN("new", "example.com", runtime().s), true, "old");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "previous name exists! must provide its pin");
  EXPECT_EQ(raw("old@example.com"), before);
  EXPECT_FALSE(has("new@example.com"));

  // The PIN is right here and the invoice fails. Old and new records are written in one batch
  // after the invoice, so the old one is still untouched.
  auto failing = save("new", rec("fail"), oldPin, true, "old");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(raw("old@example.com"), before);
  EXPECT_FALSE(has("new@example.com"));

  // prepare does not lower-case the previous name, so finding "old" through "OLD" rests on getID.
  // The PIN returned belongs to the new name, and the old one no longer opens it.
  auto moved = save("new", rec("lnd"), oldPin, true, "OLD");
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(moved->pin, ComputePIN("new", "example.com", runtime().s));
  EXPECT_FALSE(has("old@example.com"));
  EXPECT_EQ(stored("new@example.com").Name, "new");
}

// One provided PIN is compared with both records. The PIN of "a" fails on the target "b"; the PIN
// of "b" passes there and then fails on the previous name "a". Neither can merge two
// registrations.
TEST_F(SaveNameTest, MoveOntoAnExistingNameIsRefused) {
  ASSERT_TRUE(save("a", rec("lnd")).has_value());
  ASSERT_TRUE(save("b", rec("lnd")).has_value());
  for (const std::string& pin :
       {ComputePIN("a", "example.com", runtime().s), ComputePIN("b", "example.com", runtime().s)}) {
    EXPECT_FALSE(save("b", rec("lnd"), pin, true, "a").has_value());
  }
  EXPECT_TRUE(has("a@example.com"));
  EXPECT_TRUE(has("b@example.com"));
}

// When both names give the same key, "Alice" and "alice" included, the save is no move: nothing is
// deleted and the usual PIN rule applies. With "ghost" it is a move, but no record was read, so
// the batch leaves the deletion out.
TEST_F(SaveNameTest, OverwriteOntoItselfOrFromNothing) {
  // previous name equal to the name: a plain replace
  ASSERT_TRUE(save("alice", rec("lnd"), "", true, "alice").has_value());
  ASSERT_TRUE(save("alice", rec("lnbits"), ComputePIN("alice", "example.com", runtime().s), true, "Alice").has_value());
  EXPECT_EQ(stored("alice@example.com").Kind, "lnbits");
  // previous name without a record: nothing to check or remove
  ASSERT_TRUE(save("bob", rec("lnd"), "", true, "ghost").has_value());
  EXPECT_TRUE(has("bob@example.com"));
}

// Runs SaveNameAsync as a coroutine on a loop of the calling thread.
Result<SaveResult> saveOnLoop(const std::string& name, Params& p) {
  boost::asio::io_context ioc{1};
  std::optional<Result<SaveResult>> got;
  auto run = [&]() -> boost::asio::awaitable<void> {
    got = co_await SaveNameAsync(runtime(), name, "example.com", p, "", false, "");
  };
  // The coroutine refers to this function's locals and to p. That holds because run() below drives
  // it on this thread and returns once the loop has no work left.
  boost::asio::co_spawn(ioc, std::move(run), boost::asio::detached);
  ioc.run();
  return got ? std::move(*got) : fail("not run");
}

TEST_F(SaveNameTest, TwoFirstSavesOfOneNameAtOnce) {
  // The same for the blocking save and the coroutine's, whose wait for the
  // key holds no thread.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    const std::string name = async ? "race-async" : "race";
    std::latch start(2);
    // The first save to reach its test invoice goes on only once the other
    // save waits for the same key (or, were saves not serialised, has
    // reached its own test invoice too), so the two always overlap.
    std::atomic<int> inInvoice{0};
    // Captures inInvoice by reference, so both threads must be joined before this round of the
    // loop ends; the key is copied. The second condition keeps the wait from hanging if both saves
    // get as far as the invoice.
    fake.during = [&inInvoice, key = name + "@example.com"](const Params&) {
      ++inInvoice;
      while (saveLocks().users(key) < 2 && inInvoice.load() < 2) std::this_thread::yield();
    };
    Result<SaveResult> results[2] = {fail("unset"), fail("unset")};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      // Each thread writes its own element of results, and the array is read after the joins, so
      // it needs no lock.
      ts.emplace_back([&, i] {
        Params p = rec("lnd", "https://node" + std::to_string(i));
        start.arrive_and_wait();
        results[i] = async ? saveOnLoop(name, p) : SaveName(runtime(), name, "example.com", p, "", false, "");
      });
    }
    for (auto& t : ts) t.join();
    int ok = results[0].has_value() + results[1].has_value();
    // Either save may win. The loser finds the winner's record when its turn for the key comes,
    // and having no PIN it is refused.
    EXPECT_EQ(ok, 1);
    for (auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error().text, "name already exists! must provide pin");
      }
    }
    // A key's entry must go with its last user, or the lock table would grow with every name ever
    // saved.
    EXPECT_EQ(saveLocks().size(), 0u);
  }
}

// Coroutine saves waiting for a silent backend's test invoice hold no
// blocking thread: each one's store read takes a thread only briefly, so
// with more saves waiting than the executor has threads, none of its
// threads is busy.
TEST_F(SaveNameTest, AsyncSavesWaitingForTheInvoiceHoldNoThread) {
  // A hook set on the runtime is run on the blocking executor and would occupy one of its threads
  // for the whole wait, which is just what this test must not see.
  scope.edit([](Runtime& rt) { rt.saveNameHooks = {}; });  // the real invoice maker
  hg::testing::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  boost::asio::io_context ioc{1};
  // Keeps run() from returning while no coroutine is on the loop yet.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  auto cancel = std::make_shared<exec::CancelToken>();
  const std::size_t before = exec::blockingThreads();
  // Three more than the executor's threads: with 4 of them, 7 saves wait at once. If a waiting
  // save held a thread, the later ones could not do their store read and would not reach the
  // backend.
  const std::size_t n = before + 3;
  // Sized in full before the first save starts, because each coroutine keeps a reference to its
  // element and growing the vector would move them. The same goes for outcomes.
  std::vector<Params> params(n, rec("lnbits", "http://127.0.0.1:" + silent.port()));
  std::vector<std::string> outcomes(n);
  std::atomic<std::size_t> ended{0};
  std::size_t started = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // i is captured by value since the loop moves on while the coroutine still waits.
    auto one = [&, i]() -> boost::asio::awaitable<void> {
      const std::string name = "wait" + std::to_string(i);
      auto r = co_await SaveNameAsync(runtime(), name, "example.com", params[i], "", false, "", cancel);
      outcomes[i] = r ? "saved" : r.error().text;
      ++ended;
    };
    boost::asio::co_spawn(ioc, std::move(one), boost::asio::detached);
    ++started;
    // The next save starts once this one's invoice request reached the backend.
    for (int k = 0; k < 6000 && silent.peersThatSent(1) < i + 1; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after 6000 steps of 5 ms, about 30 seconds. Stopping here keeps a
    // broken run from waiting that long for every remaining save.
    if (silent.peersThatSent(1) != i + 1) break;
  }
  // EXPECT and not ASSERT until the loop thread is joined: a failed ASSERT returns from the test,
  // and destroying a std::thread that is still joinable ends the program.
  EXPECT_EQ(started, n);
  EXPECT_EQ(silent.peersThatSent(1), n);
  // The last store read's thread goes back to idle just after its save
  // moved on to the backend.
  for (int k = 0; k < 2000 && exec::blockingThreadsBusy() != 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(exec::blockingThreadsBusy(), 0u);
  EXPECT_EQ(ended.load(), 0u);  // all of them still waiting
  // All the saves share this token, so one call ends every pending request. The wait after it
  // counts to started, not n, as the loop may have stopped early.
  cancel->cancel();
  for (int k = 0; k < 6000 && ended.load() < started; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without the guard, run() returns once the coroutines are done. The join must come before the
  // locals they refer to go away.
  work.reset();
  loop.join();
  ASSERT_EQ(ended.load(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(outcomes[i], "couldn't make an invoice with the given data: Post \"http://127.0.0.1:" + silent.port() +
                               "/api/v1/payments\": request canceled: the client went away")
        << i;
    EXPECT_FALSE(has("wait" + std::to_string(i) + "@example.com"));
  }
  EXPECT_EQ(saveLocks().size(), 0u);
}

TEST_F(SaveNameTest, OtherNamesAndReadersAreNotHeldUp) {
  ASSERT_TRUE(save("slow", rec("lnd", "https://v1")).has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // Set after the first save of "slow", so entered is fulfilled once; a second set_value on the
  // same promise would throw. Other names pass straight through, or "fast" below would wait for a
  // release that comes after it.
  fake.during = [&](const Params& p) {
    if (p.Name == "slow") {
      entered.set_value();
      released.wait();
    }
  };
  std::thread slow([&] {
    Params p = rec("lnd", "https://v2");
    EXPECT_TRUE(SaveName(runtime(), "slow", "example.com", p, ComputePIN("slow", "example.com", runtime().s), false, "")
                    .has_value());
  });
  entered.get_future().wait();  // the slow save now holds its key

  auto reader = GetName(runtime(), "slow", "example.com");
  ASSERT_TRUE(reader.has_value());
  // The record is written after the invoice, so a reader sees the old host until the slow save
  // finishes, and sees it without waiting for the key.
  EXPECT_EQ(reader->Host, "https://v1");
  EXPECT_TRUE(save("fast", rec("lnd")).has_value());

  release.set_value();
  slow.join();
  EXPECT_EQ(stored("slow@example.com").Host, "https://v2");
}

TEST_F(SaveNameTest, ProfilePictureFetchedWhenAsked) {
  // Both hooks append to this one list, so it shows the order too: first the profile lookup with
  // index 0, then the picture address that lookup returned.
  std::vector<std::string> asked;
  scope.edit([&](Runtime& rt) {
    rt.saveNameHooks.getProfile = [&](const std::string& npub, std::size_t idx) -> Result<ProfileMetadata> {
      asked.push_back(npub + "#" + std::to_string(idx));
      if (npub == "npub-broken") return fail("no relay answered");
      ProfileMetadata m;
      m.Picture = "https://pics.example/me.png";
      return m;
    };
    rt.saveNameHooks.addImage = [&](Params& p, const std::string& url) -> Result<void> {
      p.Image.DataURI = "data:image/jpeg;base64,/9j/";
      p.Image.Bytes = {0xff, 0xd8, 0xff};
      p.Image.Ext = "jpeg";
      asked.push_back(url);
      return {};
    };
  });
  Params p = rec("forward");
  p.Npub = "npub-ok";
  scope.editSettings([](Settings& s) { s.GetNostrProfile = false; });
  ASSERT_TRUE(save("off", p).has_value());
  EXPECT_TRUE(asked.empty());

  scope.editSettings([](Settings& s) { s.GetNostrProfile = true; });
  ASSERT_TRUE(save("on", p).has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"npub-ok#0", "https://pics.example/me.png"}));
  EXPECT_EQ(stored("on@example.com").Image.Ext, "jpeg");

  // A failed lookup must not fail the save. The picture stored for "on" cannot leak in here,
  // because save() worked on a copy and p itself still has no image.
  p.Npub = "npub-broken";
  ASSERT_TRUE(save("broken", p).has_value());
  EXPECT_EQ(stored("broken@example.com").Image.Ext, "");
}

TEST_F(SaveNameTest, ArbitraryBytesDoNotCrash) {
  const char kJunk[] = "\xff\xfe\x00<>&\"\\\n\xc3";
  // Takes off the terminating NUL but keeps the one inside, giving 10 bytes.
  std::string junk(kJunk, sizeof kJunk - 1);
  Params p = rec("forward", junk + "/");
  p.Npub = junk;
  auto refused = SaveName(runtime(), junk, junk, p, junk, true, junk);
  ASSERT_FALSE(refused.has_value());  // a junk forward target is no web address
  EXPECT_EQ(refused.error().text, "forward host must be an http or https URL");
  p.Host = "https://h/\xff\xfe<>&\"\\\xc3/";  // the junk's bytes that may stand in a URL
  // The name begins with 0xff, so the NUL check in saveKeys lets it pass. The refusal comes from
  // checkNewName, after the store was found to hold no such record.
  auto r = SaveName(runtime(), junk, junk, p, junk, true, junk);
  ASSERT_FALSE(r.has_value());  // no name a wallet can pay
  EXPECT_EQ(r.error().text, "invalid name: use 1 to 64 of a-z 0-9 - _ .");
  EXPECT_FALSE(GetName(runtime(), junk, junk).has_value());
}

// A store whose reads fail with something other than not-found.
class FailingReads : public testing::StoreDouble {
 public:
  // While this is empty each read fails; once it is set, reads of that key alone fail and the
  // others look in data.
  std::string failKey;
  int sets = 0, dels = 0;
  std::map<std::string, std::string> data;
  Result<std::string> get(std::string_view key) override {
    if (failKey.empty() || key == failKey) return fail("IO error: disk on fire");
    auto it = data.find(std::string(key));
    if (it == data.end()) return failKey.empty() ? fail("x") : failKind(Error::Kind::NotFound, "NotFound: ");
    return it->second;
  }
  Result<void> set(std::string_view k, std::string_view v) override {
    ++sets;
    data[std::string(k)] = v;
    return {};
  }
  Result<void> del(std::string_view k) override {
    ++dels;
    data.erase(std::string(k));
    return {};
  }
  std::unique_ptr<kv::Iterator> iterate() override { return nullptr; }
};

TEST_F(SaveNameTest, ReadFailureIsNotNoRecord) {
  FailingReads bad;
  // Declared after bad, so it is destroyed first and the runtime does not outlast the store it
  // points to.
  ScopedRuntime failing([&](Runtime& rt) { rt.db = &bad; });
  auto r = save("alice", rec("lnd"));
  ASSERT_FALSE(r.has_value());
  // The read error must reach the caller as it is. Taken for a missing record, it would make a
  // registered name look free and let it be saved over without a PIN.
  EXPECT_EQ(r.error().text, "IO error: disk on fire");

  bad.failKey = "old@example.com";  // the previous name's read fails
  bad.data["old@example.com"] = "{}";
  auto m = save("new", rec("lnd"), ComputePIN("old", "example.com", runtime().s), true, "old");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text, "IO error: disk on fire");
  // The target reads as not found and the previous name's read then fails, so the save ends before
  // the invoice and before any write.
  EXPECT_EQ(bad.sets + bad.dels, 0);
  EXPECT_EQ(fake.count(), 0u);
}

// Passes everything to a real store, and on demand fails between a move's
// two parts: after a single del() the next single set() fails; a batch,
// being one write, fails as a whole.
class FailBetween : public testing::StoreDouble {
 public:
  explicit FailBetween(kv::Store& real) : real_(real) {}
  bool armed = false;
  int singleWrites = 0;
  std::vector<kv::Batch> batches;
  Result<std::string> get(std::string_view k) override { return real_.get(k); }
  Result<void> set(std::string_view k, std::string_view v) override {
    ++singleWrites;
    if (armed && afterDel_) return fail("IO error: disk full");
    return real_.set(k, v);
  }
  Result<void> del(std::string_view k) override {
    ++singleWrites;
    afterDel_ = true;
    return real_.del(k);
  }
  Result<void> write(const kv::Batch& b) override {
    batches.push_back(b);
    // A batch of one operation would still pass; a move's batch has four, so an armed store
    // refuses it whole and passes nothing on.
    if (armed && b.ops.size() > 1) return fail("IO error: disk full");
    return real_.write(b);
  }
  std::unique_ptr<kv::Iterator> iterate() override { return real_.iterate(); }

 private:
  kv::Store& real_;
  bool afterDel_ = false;
};

TEST_F(SaveNameTest, MoveIsOneAtomicWrite) {
  ASSERT_TRUE(save("old", rec("lnd")).has_value());
  const std::string before = raw("old@example.com");
  // Put in place after "old" is registered, so batches holds what the move wrote and nothing from
  // the first save.
  FailBetween st(*store);
  ScopedRuntime between([&](Runtime& rt) { rt.db = &st; });
  st.armed = true;
  auto failed = save("new", rec("lnd"), ComputePIN("old", "example.com", runtime().s), true, "old");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "couldn't delete previous entry: IO error: disk full");
  EXPECT_EQ(raw("old@example.com"), before);  // nothing lost
  EXPECT_FALSE(has("new@example.com"));
  EXPECT_EQ(st.singleWrites, 0);
  // One batch: the previous record deleted while it is as read, its
  // generation kept, the new record and its generation inserted.
  ASSERT_EQ(st.batches.size(), 1u);
  using K = kv::Batch::Op::Kind;
  // The generation of "old" was stored by its first save and is replaced; "new" has neither record
  // nor generation, so both are inserted and would conflict if another instance had created them.
  // Kinds and keys are compared, not values.
  const std::vector<std::pair<K, std::string>> want = {{K::DelIf, "old@example.com"},
                                                       {K::Replace, holdingKey("old@example.com")},
                                                       {K::Insert, "new@example.com"},
                                                       {K::Insert, holdingKey("new@example.com")}};
  std::vector<std::pair<K, std::string>> ops;
  for (const auto& op : st.batches[0].ops) ops.emplace_back(op.kind, op.key);
  EXPECT_EQ(ops, want);

  st.armed = false;
  ASSERT_TRUE(save("new", rec("lnd"), ComputePIN("old", "example.com", runtime().s), true, "old").has_value());
  EXPECT_FALSE(has("old@example.com"));
  EXPECT_TRUE(has("new@example.com"));
}

// Another instance on the same store changes the name while this save
// waits for its test invoice (after it read the record and its
// generation): this save is refused as for a taken name, writes nothing,
// and what the other instance left stays. Only an unchanged name is saved.
TEST_F(SaveNameTest, ChangedElsewhereMeanwhileIsRefused) {
  const std::string key = "alice@example.com";
  const std::string theirs = R"({"name":"alice","kind":"lnbits"})";
  struct Case {
    const char* what;
    bool existing;                              // alice is registered before the save
    std::function<void(kv::Batch&)> meanwhile;  // the other instance's write
    bool refused;
  };
  // Every write here bypasses the key locks, as one from another process would. In "the PIN
  // rotated" the record's bytes stay the same, so the condition on the generation alone catches
  // it.
  const Case cases[] = {
      {"a free name claimed", false, [&](kv::Batch& b) { b.set(key, theirs); }, true},
      {"the record replaced", true, [&](kv::Batch& b) { b.set(key, theirs); }, true},
      {"the record deleted", true, [&](kv::Batch& b) { b.del(key).set(holdingKey(key), "0"); }, true},
      {"deleted and registered afresh", true, [&](kv::Batch& b) { b.set(key, theirs).set(holdingKey(key), "1"); },
       true},
      {"the PIN rotated", true, [&](kv::Batch& b) { b.set(holdingKey(key), "1"); }, true},
      {"another name changed", true, [&](kv::Batch& b) { b.set("bob@example.com", theirs); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::Batch reset;
    // Removes the generation along with the record, so each case starts from a name nobody has
    // held and ComputePIN gives its PIN.
    reset.del(key).del(holdingKey(key));
    ASSERT_TRUE(store->write(reset).has_value());
    if (c.existing) {
      // The callback of the previous case would change the store during this set-up save, and it
      // refers to a local of a loop round that has ended.
      fake.during = nullptr;
      ASSERT_TRUE(save("alice", rec("lnd")).has_value());
    }
    std::string after;
    fake.during = [&](const Params&) {
      kv::Batch b;
      c.meanwhile(b);
      ASSERT_TRUE(store->write(b).has_value());
      // Remembers record and generation as the other instance left them; a refused save must leave
      // exactly this behind.
      after = raw(key) + "|" + raw(holdingKey(key));
    };
    auto r = save("alice", rec("lnd"), c.existing ? ComputePIN("alice", "example.com", runtime().s) : "");
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "name already exists! must provide pin");
      EXPECT_EQ(raw(key) + "|" + raw(holdingKey(key)), after);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(stored(key).Kind, "lnd");
    }
  }
}

// A move's deletion of the previous name applies only while that record is
// as read: one replaced meanwhile stays, and so does the new name's absence.
TEST_F(SaveNameTest, MoveFromARecordChangedMeanwhileIsRefused) {
  ASSERT_TRUE(save("old", rec("lnd")).has_value());
  const std::string theirs = R"({"name":"old","kind":"lnbits"})";
  // The PIN was already checked against the old record when this runs. The conditional delete then
  // no longer matches, which refuses the whole batch, the new name's record included, and reports
  // a conflict, not a failed deletion.
  fake.during = [&](const Params&) { ASSERT_TRUE(store->set("old@example.com", theirs).has_value()); };
  auto r = save("new", rec("lnd"), ComputePIN("old", "example.com", runtime().s), true, "old");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "name already exists! must provide pin");
  EXPECT_EQ(raw("old@example.com"), theirs);
  EXPECT_FALSE(has("new@example.com"));
}

// A write whose outcome is unknown is read back: done when the store holds
// what it wrote, the store's error when it does not.
class UnknownOutcome : public testing::StoreDouble {
 public:
  explicit UnknownOutcome(kv::Store& real) : real_(real) {}
  bool applies = false;  // whether the lost COMMIT did commit
  Result<std::string> get(std::string_view k) override { return real_.get(k); }
  Result<void> set(std::string_view k, std::string_view v) override { return real_.set(k, v); }
  Result<void> del(std::string_view k) override { return real_.del(k); }
  Result<void> write(const kv::Batch& b) override {
    if (applies) {
      if (auto r = real_.write(b); !r) return r;
    }
    // Reports an unknown outcome whether or not the batch was applied, so the save can tell the
    // two apart only by reading the store. A batch the real store refused is returned with its own
    // error above.
    return failKind(Error::Kind::OutcomeUnknown, "postgres: server closed the connection unexpectedly");
  }
  std::unique_ptr<kv::Iterator> iterate() override { return real_.iterate(); }

 private:
  kv::Store& real_;
};

TEST_F(SaveNameTest, UnknownOutcomeIsReadBack) {
  UnknownOutcome st(*store);
  ScopedRuntime lost([&](Runtime& rt) { rt.db = &st; });
  auto r = save("alice", rec("lnd"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "postgres: server closed the connection unexpectedly");
  EXPECT_FALSE(has("alice@example.com"));

  st.applies = true;
  // The failed attempt left the name free, so no PIN is needed. This time the batch did land:
  // settleWrite finds what was written, and the save succeeds despite the reported error.
  auto ok = save("alice", rec("lnd"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->pin, ComputePIN("alice", "example.com", runtime().s));
  EXPECT_EQ(stored("alice@example.com").Kind, "lnd");
}

}  // namespace
}  // namespace hg
