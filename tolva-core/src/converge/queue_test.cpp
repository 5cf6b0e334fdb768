// The decision queue: its operations, its sentences and its stored JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/json_errors.hpp"
#include "tolva-core/src/converge/records.hpp"

namespace {

using base::json::from_json;
using base::json::to_compact;
using base::json::to_pretty;
using namespace tolva_core::converge;

// Symbol, line and decision stay unset, so a fresh item is open. Tests tell two items with one
// fingerprint apart by their round.
QueueItem item(std::string fingerprint, uint64_t round = 1) {
  return QueueItem{.fingerprint = std::move(fingerprint),
                   .question = "Is this safe?",
                   .severity = "HIGH",
                   .file = "src/a.rs",
                   .reason = Uncorroborated{},
                   .raised_at = base::now(),
                   .round = round};
}

std::vector<std::string> fingerprints(const DecisionQueue& q) {
  std::vector<std::string> out;
  for (const auto& i : q.items) out.push_back(i.fingerprint);
  return out;
}

using base::testing::read_error;
using base::testing::read_reason;

// Walks one queue through the states an item can have: undecided, deferred, approved and denied.
// Later steps depend on the order that earlier ones left, since items are looked up by index.
TEST(DecisionQueue, RaiseRefusesDeniedAndOpenFingerprintsAndReplacesDecidedOnes) {
  DecisionQueue q;
  EXPECT_EQ(q.identity_version, 2u);
  EXPECT_TRUE(q.raise(item("a")));
  EXPECT_EQ(q.open_count(), 1u);
  EXPECT_TRUE(q.raise(item("b")));
  EXPECT_TRUE(q.raise(item("c")));

  EXPECT_FALSE(q.raise(item("a", 7)));  // open: the first item stays as it was
  EXPECT_EQ(q.items[0].round, 1u);

  ASSERT_TRUE(q.decide("b", Defer{}));
  // Taken before the refused raise, whose item carries its own clock reading, so the comparison
  // below can reveal a replaced item.
  base::Time raised = q.items[1].raised_at;
  EXPECT_FALSE(q.raise(item("b", 9)));  // deferred is still open
  EXPECT_EQ(q.items[1].round, 1u);
  EXPECT_EQ(q.items[1].raised_at, raised);
  EXPECT_TRUE(std::holds_alternative<Defer>(*q.items[1].decision));

  ASSERT_TRUE(q.decide("a", Approve{}));
  EXPECT_TRUE(q.raise(item("a", 4)));  // approved: asked again, at the end
  EXPECT_EQ(fingerprints(q), (std::vector<std::string>{"b", "c", "a"}));
  // The approval went with the erased item; the new one, now at index 2, waits for an answer.
  EXPECT_FALSE(q.items[2].decision);

  ASSERT_TRUE(q.decide("c", Deny{.reason = "by design"}));
  EXPECT_FALSE(q.raise(item("c")));
  // The order is b, c, a by now, so index 1 is c.
  q.items.erase(q.items.begin() + 1);  // a denied fingerprint stays refused without its item
  EXPECT_FALSE(q.raise(item("c")));
  EXPECT_EQ(q.open_count(), 2u);
}

// Follows one fingerprint through two denials and an approval, to show that the rule is kept apart
// from the item's decision.
TEST(DecisionQueue, DecideStoresDenyRulesWithTheQuestion) {
  DecisionQueue q;
  // No item has this fingerprint, so the deny must not leave a rule behind either.
  EXPECT_FALSE(q.decide("nobody", Deny{.reason = "x"}));
  EXPECT_TRUE(q.deny_rules.empty());

  QueueItem i = item("fp");
  i.question = "Should the timeout be 30s?";
  q.raise(i);
  base::Time before = base::now();
  ASSERT_TRUE(q.decide("fp", Deny{}));
  ASSERT_EQ(q.deny_rules.count("fp"), 1u);
  // A copy, because the second deny overwrites the rule in the map and the first time is still
  // needed for comparison.
  const DenyRule first = q.deny_rules["fp"];
  EXPECT_EQ(first.fingerprint, "fp");
  EXPECT_EQ(first.reason, "");
  EXPECT_EQ(first.question, "Should the timeout be 30s?");
  EXPECT_GE(first.created_at, before);

  ASSERT_TRUE(q.decide("fp", Deny{.reason = "later"}));
  EXPECT_EQ(q.deny_rules.size(), 1u);
  EXPECT_EQ(q.deny_rules["fp"].reason, "later");
  // Not strictly greater, since two clock readings in a row can be equal.
  EXPECT_GE(q.deny_rules["fp"].created_at, first.created_at);

  // The item's decision becomes Approve but the rule stays. The fingerprint is therefore still
  // refused, although an approved item without a rule would be replaced.
  ASSERT_TRUE(q.decide("fp", Approve{}));
  EXPECT_TRUE(std::holds_alternative<Approve>(*q.items[0].decision));
  EXPECT_TRUE(q.is_denied("fp"));
  EXPECT_FALSE(q.raise(item("fp")));
}

TEST(DecisionQueue, OpenListsUndecidedAndDeferredItemsInOrder) {
  DecisionQueue q;
  EXPECT_EQ(q.open_count(), 0u);
  EXPECT_TRUE(std::ranges::empty(q.open()));
  for (const char* fp : {"a", "b", "c", "d"}) q.raise(item(fp));
  // b is left undecided, so b and the deferred c are open while a and d are closed.
  q.decide("a", Approve{});
  q.decide("c", Defer{});
  q.decide("d", Deny{});
  std::vector<std::string> open;
  for (const QueueItem& i : q.open()) open.push_back(i.fingerprint);
  EXPECT_EQ(open, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(&*q.open().begin(), &q.items[1]);  // by reference, not copied
  EXPECT_EQ(q.open_count(), 2u);
}

// Spells out the full sentences, so a change of wording in explain() has to be made here as well.
TEST(QueueReason, ExplainSentences) {
  EXPECT_EQ(
      QueueReason(Uncorroborated{}).explain(),
      "No failing test or lint hit backs this. Serious findings that nothing can corroborate "
      "are the shape false positives take, so this is a question rather than an instruction.");
  struct Case {
    GatedCategory category;
    std::string text;
  };
  const std::vector<Case> gated = {
      {GatedCategory::PublicApi,
       "Touches public API \u2014 changing it breaks callers this diff cannot see."},
      {GatedCategory::Schema, "Touches schema \u2014 changing it affects data already written."},
      {GatedCategory::ConfigDefault,
       "Touches config default \u2014 changing it silently alters behaviour for every existing "
       "deployment."},
      {GatedCategory::WireFormat,
       "Touches wire format \u2014 changing it breaks anything on the other end."},
      {GatedCategory::NewDependency,
       "Touches new dependency \u2014 adding one is a supply-chain and maintenance commitment."},
      {GatedCategory::IntentionalDecision,
       "Touches an intentional decision \u2014 the code looks deliberate, and the reviewer may "
       "simply disagree with it."},
  };
  for (const auto& c : gated) EXPECT_EQ(QueueReason(Gated{c.category}).explain(), c.text);
  EXPECT_EQ(QueueReason(CheckConfigTouched{"eslint config changed"}).explain(),
            "eslint config changed");
  EXPECT_EQ(QueueReason(NotAutoApplicable{"Automatic fixes are switched off for this session."})
                .explain(),
            "Automatic fixes are switched off for this session. The loop will not guess at a "
            "change it cannot make mechanically \u2014 read the finding and decide.");
  // With no detail the fixed part stands alone and keeps its leading space.
  EXPECT_EQ(QueueReason(NotAutoApplicable{""}).explain(),
            " The loop will not guess at a change it cannot make mechanically \u2014 read the "
            "finding and decide.");
}

// Pins the exact text that is written: the order of the keys, and which unset fields are left out.
TEST(DecisionQueueJson, NewQueueAndItemLayout) {
  DecisionQueue q;
  EXPECT_EQ(to_pretty(q),
            "{\n  \"identity_version\": 2,\n  \"items\": [],\n  \"deny_rules\": {}\n}");
  QueueItem i = item("fp");
  i.raised_at = *base::parse_rfc3339("2024-05-01T10:20:30Z");
  i.reason = Gated{GatedCategory::Schema};
  // symbol, line and decision are unset and leave no key, not even a null, while round is written.
  EXPECT_EQ(to_compact(i),
            R"({"fingerprint":"fp","question":"Is this safe?","severity":"HIGH","file":"src/a.rs",)"
            R"("reason":{"kind":"gated","category":"schema"},"raised_at":"2024-05-01T10:20:30Z",)"
            R"("round":1})");
  // Once set, the three appear at their places in the record's field order, not at the end. The
  // deny keeps its reason key although the text is empty.
  i.symbol = "main";
  i.line = 3;
  i.decision = Deny{.reason = ""};
  EXPECT_EQ(
      to_compact(i),
      R"({"fingerprint":"fp","question":"Is this safe?","severity":"HIGH","file":"src/a.rs",)"
      R"("symbol":"main","line":3,"reason":{"kind":"gated","category":"schema"},)"
      R"("decision":{"kind":"deny","reason":""},"raised_at":"2024-05-01T10:20:30Z","round":1})");

  // Rules are written in the order of their fingerprints, whatever the order of the denials.
  q.raise(item("b1"));
  q.raise(item("a1"));
  // b1 is both queued and denied first, so insertion order would put it ahead of a1.
  q.decide("b1", Deny{});
  q.decide("a1", Deny{});
  std::string text = to_compact(q);
  // The pattern with a colon and brace matches a key of deny_rules; in items the fingerprint is a
  // value and is followed by a comma.
  EXPECT_LT(text.find(R"("a1":{)"), text.find(R"("b1":{)"));
}

// Covers input that differs from what is written: missing keys, unknown keys, nulls, another time
// offset and the array forms.
TEST(DecisionQueueJson, ReadsDefaultsAndTheOlderForms) {
  DecisionQueue empty = from_json<DecisionQueue>("{}");
  EXPECT_EQ(empty.identity_version, 0u);
  EXPECT_TRUE(empty.items.empty());

  // The unknown keys comment and note are skipped, null leaves symbol and line unset, and round is
  // missing.
  QueueItem i = from_json<QueueItem>(
      R"({"fingerprint":"f","question":"q","severity":"low","file":"a","comment":"x",)"
      R"("reason":{"kind":"uncorroborated","note":1},"decision":{"kind":"defer"},)"
      R"("raised_at":"2024-05-01T12:20:30+02:00","symbol":null,"line":null})");
  EXPECT_EQ(i.round, 0u);
  EXPECT_TRUE(i.is_open());
  EXPECT_TRUE(std::holds_alternative<Uncorroborated>(i.reason));
  // Writing back gives the normal form: ignored keys and nulls are gone, 12:20:30+02:00 has become
  // 10:20:30Z and round appears as 0.
  EXPECT_EQ(to_compact(i), R"({"fingerprint":"f","question":"q","severity":"low","file":"a",)"
                           R"("reason":{"kind":"uncorroborated"},"decision":{"kind":"defer"},)"
                           R"("raised_at":"2024-05-01T10:20:30Z","round":0})");

  // Positional records and kinds, and the keyed form of a category.
  QueueItem p = from_json<QueueItem>(
      R"(["f","q","HIGH","a",null,7,["gated",{"wire_format":null}],["deny","no"],"2024-05-01T10:20:30Z"])");
  // The array has nine elements for ten fields: null in fifth place leaves symbol unset, 7 is
  // line, and round, the tenth, falls back to 0.
  EXPECT_EQ(p.line, 7u);
  EXPECT_EQ(std::get<Gated>(p.reason).category, GatedCategory::WireFormat);
  EXPECT_EQ(std::get<Deny>(*p.decision).reason, "no");
  EXPECT_EQ(p.round, 0u);
  EXPECT_EQ(std::get<Gated>(from_json<QueueReason>(R"({"kind":"gated","category":{"schema":[]}})"))
                .category,
            GatedCategory::Schema);
  DenyRule r = from_json<DenyRule>(R"(["f","r","q","2024-05-01T10:20:30Z"])");
  EXPECT_EQ(r.question, "q");
  // A key given twice keeps the later rule.
  DecisionQueue twice = from_json<DecisionQueue>(
      R"({"deny_rules":{"f":["f","one","q","2024-05-01T10:20:30Z"],"f":["f","two","q","2024-05-01T10:20:30Z"]}})");
  EXPECT_EQ(twice.deny_rules["f"].reason, "two");
}

TEST(DecisionQueueJson, FailureMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The head ends and the tail begins with a comma, so a case puts its reason, and a decision if
  // wanted, between them. The case with the time "soon" brings its own raised_at and closes the
  // object itself.
  const std::string item_head = R"({"fingerprint":"f","question":"q","severity":"s","file":"a",)";
  const std::string tail = R"(,"raised_at":"2024-05-01T10:20:30Z"})";
  // Names are case-sensitive, so "Schema" and "Approve" are unknown. The length reported for a
  // tagged array leaves out the kind, hence 0 for ["gated"], whereas the record with seven
  // elements counts them all.
  const std::vector<Case> cases = {
      {item_head + R"("reason":{"kind":"gated"})" + tail, "missing field `category`"},
      {item_head + R"("reason":{"kind":"gated","category":"Schema"})" + tail,
       "unknown variant `Schema`, expected one of `public_api`, `schema`, `config_default`, "
       "`wire_format`, `new_dependency`, `intentional_decision`"},
      {item_head + R"("reason":{"kind":"odd"})" + tail,
       "unknown variant `odd`, expected one of `uncorroborated`, `gated`, "
       "`check_config_touched`, `not_auto_applicable`"},
      {item_head + R"("reason":{"kind":"uncorroborated","kind":"gated"})" + tail,
       "duplicate field `kind`"},
      {item_head + R"("reason":{"detail":"x"})" + tail, "missing field `kind`"},
      {item_head + R"("reason":{"kind":"not_auto_applicable","detail":"a","detail":"b"})" + tail,
       "duplicate field `detail`"},
      {item_head + R"("reason":{"kind":"check_config_touched","detail":5})" + tail,
       "invalid type: integer `5`, expected a string"},
      {item_head + R"("reason":"gated")" + tail,
       "invalid type: string \"gated\", expected internally tagged enum QueueReason"},
      {item_head + R"("reason":["gated"])" + tail,
       "invalid length 0, expected struct variant QueueReason::Gated with 1 element"},
      {item_head + R"("reason":{"kind":"uncorroborated"},"decision":{"kind":"deny"})" + tail,
       "missing field `reason`"},
      {item_head + R"("reason":{"kind":"uncorroborated"},"decision":{"kind":"Approve"})" + tail,
       "unknown variant `Approve`, expected one of `approve`, `deny`, `defer`"},
      {item_head + R"("reason":{"kind":"uncorroborated"},"decision":["deny"])" + tail,
       "invalid length 0, expected struct variant Decision::Deny with 1 element"},
      {item_head + R"("reason":{"kind":"uncorroborated"},"decision":true)" + tail,
       "invalid type: boolean `true`, expected internally tagged enum Decision"},
      {item_head + R"("reason":{"kind":"uncorroborated"},"raised_at":"soon"})",
       "input contains invalid characters"},
      {R"(["f","q","s","a",null,null,{"kind":"uncorroborated"}])",
       "invalid length 7, expected struct QueueItem with 10 elements"},
      {R"({"question":"q"})", "missing field `fingerprint`"},
      {R"({"fingerprint":"f","fingerprint":"g"})", "duplicate field `fingerprint`"},
      {R"(5)", "invalid type: integer `5`, expected struct QueueItem"},
  };
  for (const auto& c : cases) {
    // read_reason gives the message without its position, so the whole text is compared.
    // read_error includes the position, which is checked as far as " at line " without pinning the
    // numbers.
    EXPECT_EQ(read_reason<QueueItem>(c.text), c.message) << c.text;
    std::string error = read_error<QueueItem>(c.text);
    EXPECT_TRUE(error.starts_with(c.message + " at line ")) << error;
  }
  EXPECT_EQ(read_reason<DenyRule>(R"(["f"])"),
            "invalid length 1, expected struct DenyRule with 4 elements");
  EXPECT_EQ(read_reason<DenyRule>(R"({"fingerprint":"f","reason":"r","question":"q"})"),
            "missing field `created_at`");
  EXPECT_EQ(read_reason<DecisionQueue>("true"),
            "invalid type: boolean `true`, expected struct DecisionQueue");
  // The number is well-formed but below the range of the unsigned field, so it is reported as an
  // invalid value, not an invalid type.
  EXPECT_EQ(read_reason<DecisionQueue>(R"({"identity_version":-2})"),
            "invalid value: integer `-2`, expected u32");
}

}  // namespace
