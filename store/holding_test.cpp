/*
 * Checks PINs and their generations at two levels. Fixed values pin down pinOfGeneration and the
 * key prefix; then a table of steps drives SaveName, ReleaseName and RotatePIN against a store.
 * Each PIN a step yields is kept under a label, so that later steps can present it again, as the
 * current holder or as a former one. The last test looks at the stored generation text itself and
 * at what a damaged one does.
 */
#include "store/holding.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/store_testing.h"

namespace hg {
namespace {

// The scheme as the README states it, computed outside the program
// (Python's hmac) for SECRET "test-secret".
TEST(PinOfGeneration, FollowsTheStatedScheme) {
  ScopedRuntime scope([](Runtime& rt) { rt.s.Secret = "test-secret"; });
  EXPECT_EQ(pinOfGeneration("alice@example.com", 0, runtime().s),
            "7c5f765698391e23ebffa5431fab5767cb6f040b0826810839a4b383a1f74319");
  // ComputePIN is given "Alice" and must still agree with the lower-case key, so both spellings
  // share one PIN.
  EXPECT_EQ(pinOfGeneration("alice@example.com", 0, runtime().s), ComputePIN("Alice", "example.com", runtime().s));
  // From generation 1 on the MAC key is itself derived from the secret and the number, so this
  // takes the other branch of pinOfGeneration; 12 below also covers a number of two digits.
  EXPECT_EQ(pinOfGeneration("alice@example.com", 1, runtime().s),
            "f0af66fda67beb0125a99946fd7e1edad159deb565d7a766b8c2212a640db730");
  EXPECT_EQ(pinOfGeneration("alice@example.com", 12, runtime().s),
            "109c622d0689f567758c1b58f3616bb32970c61327f56fbef799c0f0c7f1e36d");
}

TEST(HoldingKey, IsNoRecordKey) {
  EXPECT_TRUE(isHoldingKey(holdingKey("alice@example.com")));
  // The key of an empty name is the bare prefix of 9 bytes; cutting that many off the 10 bytes for
  // "a" must leave the record key unchanged.
  EXPECT_EQ(holdingKey("a").substr(holdingKey("").size()), "a");
  for (const char* key : {"alice@example.com", "", "holding", "@x"}) EXPECT_FALSE(isHoldingKey(key)) << key;
}

// Fixture whose invoice text carries the PIN handed to the hook, so a test can compare it with the
// PIN that SaveName returns.
class HoldingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    scope.edit([](Runtime& rt) {
      rt.saveNameHooks.makeInvoice = [](const Params&, int64_t, const std::optional<std::string>& pin,
                                        const std::string&) -> Result<std::string> {
        return "lnbc-" + pin.value_or("");
      };
    });
  }
  // Deletes the generation entries along with the records. Were they left, the next scenario's
  // first claim of alice would start past generation 0, and the steps that rely on P0 would fail.
  void clearStore() {
    kv::Batch clear;
    auto it = store->iterate();
    for (it->seekToFirst(); it->valid(); it->next()) clear.del(it->key());
    it.reset();
    ASSERT_TRUE(store->write(clear).has_value());
  }
};

// One step of a scenario. pin names a PIN kept by an earlier step ("" for
// none); a step that yields a PIN keeps it under `as`, and a PIN kept under
// a name starting with "new" must differ from every PIN that name had.
struct Step {
  Step(const char* o, const char* n, const char* p, const char* w, const char* a = "", const char* from = "")
      : op(o), name(n), pin(p), want(w), as(a), prev(from) {}
  std::string op;  // claim, move (from prev), delete, rotate, legacy (a record stored with no generation)
  const char* name;
  std::string pin;
  const char* want;  // "" for success, else the error text
  // "same" and "same0" are not labels: they compare the result with the PIN given, or with N0, and
  // keep nothing.
  std::string as;
  const char* prev;
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

TEST_F(HoldingTest, ScenariosOfHoldingsAndTheirPins) {
  // Example, delete and register afresh: the first claim stores "0", the delete removes the record
  // but leaves "0", and readHolding then counts 0 + 1, so the second claim gets the PIN of
  // generation 1 and new0 no longer matches.
  const Scenario scenarios[] = {
      {"a PIN that exists today stays valid",
       {{"legacy", "alice", "", ""},
        {"claim", "alice", "P0", "", "same"},
        {"rotate", "alice", "P0", "", "new1"},
        {"claim", "alice", "new1", ""}}},
      {"delete, register afresh: a new PIN, the old one refused",
       {{"claim", "alice", "", "", "new0"},
        {"delete", "alice", "new0", ""},
        {"claim", "alice", "", "", "new1"},
        {"claim", "alice", "new0", "name already exists! must provide pin"},
        {"delete", "alice", "new0", "wrong pin"},
        {"rotate", "alice", "new0", "wrong pin"},
        {"claim", "alice", "new1", "", "same"}}},
      {"deleted twice, three holders, three PINs",
       {{"claim", "alice", "", "", "new0"},
        {"delete", "alice", "new0", ""},
        {"claim", "alice", "", "", "new1"},
        {"delete", "alice", "new1", ""},
        {"claim", "alice", "", "", "new2"},
        {"claim", "alice", "new0", "name already exists! must provide pin"},
        {"claim", "alice", "new1", "name already exists! must provide pin"}}},
      {"a move frees the old name",
       {{"claim", "old", "", "", "new0"},
        {"move", "fresh", "new0", "", "moved", "old"},
        {"claim", "old", "", "", "new1"},
        {"claim", "old", "new0", "name already exists! must provide pin"},
        {"move", "other", "new0", "previous name exists! must provide its pin", "", "old"}}},
      {"rotation revokes the PIN it replaces",
       {{"claim", "alice", "", "", "new0"},
        {"rotate", "alice", "new0", "", "new1"},
        {"claim", "alice", "new0", "name already exists! must provide pin"},
        {"rotate", "alice", "new0", "wrong pin"},
        {"rotate", "alice", "new1", "", "new2"},
        {"delete", "alice", "new1", "wrong pin"},
        {"delete", "alice", "new2", ""},
        {"claim", "alice", "", "", "new3"}}},
      {"no record, nothing to rotate; deleting it succeeds",
       {{"rotate", "nobody", "N0", "not found"}, {"delete", "nobody", "N0", ""}, {"claim", "nobody", "", "", "same0"}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    // P0, N0: the PINs that alice and nobody have had from the start.
    std::map<std::string, std::string> pins{{"P0", ComputePIN("alice", "example.com", runtime().s)},
                                            {"N0", ComputePIN("nobody", "example.com", runtime().s)}};
    // Holds more than the latest PIN, so that in the scenario of three holders new2 is compared
    // with new0 as well as new1.
    std::map<std::string, std::set<std::string>> had;  // every PIN each name had
    int n = 0;
    for (const Step& st : sc.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << n++ << ": " << st.op << " " << st.name);
      // at() throws for a label that no earlier step has kept, so a slip in the table fails the
      // test instead of passing as a missing PIN.
      const std::string given = st.pin.empty() ? "" : pins.at(st.pin);
      // Starts as a success with empty text, which a delete leaves in place unless ReleaseName
      // fails.
      Result<std::string> got = std::string();
      if (st.op == "legacy") {
        // Goes past SaveName so that nothing is stored under holdingKey; readHolding then takes
        // generation 0, which is why P0 is accepted.
        ASSERT_TRUE(
            store->set(getID(st.name, "example.com", runtime().s), R"({"name":"alice","kind":"lnd"})").has_value());
        continue;
      } else if (st.op == "claim" || st.op == "move") {
        Params p;
        p.Kind = "lnd";
        auto r = SaveName(runtime(), st.name, "example.com", p, given, st.op == "move", st.prev);
        if (r) {
          EXPECT_EQ(r->inv, "lnbc-" + r->pin);
          got = r->pin;
        } else {
          got = fail(r.error());
        }
      } else if (st.op == "delete") {
        // The PIN is passed as a present value, so ReleaseName compares it. N0 matches generation
        // 0 of nobody, and with no record nothing is written, so the claim after it still gets N0.
        if (auto r = ReleaseName(runtime(), st.name, "example.com", given); !r) got = fail(r.error());
      } else {
        got = RotatePIN(runtime(), st.name, "example.com", given);
      }
      if (*st.want) {
        // A refused step keeps no PIN, so the steps after it go on with the labels as they were.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, st.want);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // This also keeps deletes away from the CurrentPIN check below, which would report the next
      // holder's PIN and not the empty result.
      if (st.as.empty()) continue;
      if (st.as == "same") {
        EXPECT_EQ(*got, given);
      } else if (st.as == "same0") {
        EXPECT_EQ(*got, pins.at("N0"));  // a name never held keeps generation 0
      } else {
        if (st.as.starts_with("new")) {
          // Must come before the insert below, or each new PIN would find itself in the set.
          EXPECT_FALSE(had[st.name].count(*got)) << "a former PIN came back";
        }
        pins[st.as] = *got;
      }
      had[st.name].insert(*got);
      // Reads the generation back from the store, which shows that the returned PIN was really
      // stored and not merely computed.
      auto current = CurrentPIN(runtime(), st.name, "example.com");
      ASSERT_TRUE(current.has_value());
      EXPECT_EQ(*current, *got);
    }
    clearStore();
  }
}

// The generations live beside the records but are none: the listing skips
// them, and a stored generation that is no number refuses every check.
TEST_F(HoldingTest, GenerationsAreNoRecords) {
  Params p;
  p.Kind = "lnd";
  ASSERT_TRUE(SaveName(runtime(), "alice", "example.com", p, "", false, "").has_value());
  ASSERT_TRUE(DeleteName(runtime(), "alice", "example.com").has_value());
  ASSERT_TRUE(SaveName(runtime(), "bob", "example.com", p, "", false, "").has_value());
  // Both entries read "0", yet they mean different things: alice has no record, so her current
  // generation is 1, while bob still holds 0.
  EXPECT_EQ(raw(holdingKey("alice@example.com")), "0");
  EXPECT_EQ(raw(holdingKey("bob@example.com")), "0");
  auto all = GetAllUsers(runtime(), "example.com");
  ASSERT_TRUE(all.has_value()) << all.error().text;
  // Three keys are in the store by now, one record and two generations.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "bob");

  ASSERT_TRUE(store->set(holdingKey("bob@example.com"), "x1").has_value());
  auto cur = CurrentPIN(runtime(), "bob", "example.com");
  ASSERT_FALSE(cur.has_value());
  EXPECT_EQ(cur.error().text, "stored pin generation is not a number");
  // The PIN given is the right one for generation 0, so the refusal can come only from the
  // unreadable number.
  auto save = SaveName(runtime(), "bob", "example.com", p, ComputePIN("bob", "example.com", runtime().s), false, "");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().text, "stored pin generation is not a number");

  // A name whose key would fall among the generations is refused.
  auto nul = SaveName(runtime(), std::string("\0holding\0bob", 12), "example.com", p, "", false, "");
  // The name above is built with its length, 1 + 7 + 1 + 3 = 12, because a plain C string would
  // end at the first NUL.
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text, "name may not begin with a NUL byte");
}

}  // namespace
}  // namespace hg
