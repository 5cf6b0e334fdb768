/*
 * Runs the queue of questions put to a human and converts their reasons and answers to and from
 * JSON. A question enters through raise, which looks at the deny rules and then for an item with
 * the same fingerprint; decide records the answer and, for a deny, the rule that later raises run
 * into. On reading, a reason or decision first becomes a TaggedValue, which checks the kind, and
 * the codec then asks it for the field that the kind needs. Kind names are looked up by variant
 * index, so the name lists and the variants must keep the same order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "tolva-core/src/converge/records.hpp"

namespace tolva_core::converge {

namespace {

// Searched in both directions: by name when reading, by value when writing. A new category needs a
// row here, a larger array size, an entry in kCategoryNames and a case in explain().
constexpr std::array<std::pair<GatedCategory, std::string_view>, 6> kCategories{{
    {GatedCategory::PublicApi, "public_api"},
    {GatedCategory::Schema, "schema"},
    {GatedCategory::ConfigDefault, "config_default"},
    {GatedCategory::WireFormat, "wire_format"},
    {GatedCategory::NewDependency, "new_dependency"},
    {GatedCategory::IntentionalDecision, "intentional_decision"},
}};

const std::vector<std::string_view> kCategoryNames = {"public_api",     "schema",
                                                      "config_default", "wire_format",
                                                      "new_dependency", "intentional_decision"};
// Indexed by QueueReason::index(), so the order must be that of the variant's alternatives: index
// 1 is Gated and gives "gated". A swap would store reasons under each other's kind.
const std::vector<std::string_view> kReasonKinds = {"uncorroborated", "gated",
                                                    "check_config_touched", "not_auto_applicable"};
// Indexed by Decision::index() in the same way: Approve is 0, Deny 1, Defer 2.
const std::vector<std::string_view> kDecisionKinds = {"approve", "deny", "defer"};

// The comparison is exact, so "schema" is found while "Schema" gives nullopt, which the caller
// turns into an error.
std::optional<GatedCategory> category_from_name(std::string_view name) {
  for (const auto& [c, n] : kCategories) {
    if (n == name) return c;
  }
  return std::nullopt;
}

std::string unknown_kind(std::string_view value, const std::vector<std::string_view>& names) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", value);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// One tagged value as read: its kind and the values of its other keys, duplicates kept, so a
// kind can tell a missing or repeated field of its own from keys that it ignores. The value is
// consumed whole before anything about it is judged, so a syntax error anywhere in it wins, and
// every other failure is reported where the value ends.
class TaggedValue {
 public:
  // `expected` names the whole enum ("internally tagged enum Decision"); `names` its kinds in
  // order, for the unknown-variant message.
  TaggedValue(base::JsonReader& r, std::string_view expected,
              const std::vector<std::string_view>& names);

  const std::string& kind() const { return kind_; }
  // The text value of the kind's one field. `variant` ("struct variant Decision::Deny") is what a
  // positional form too short for it is told it expected.
  std::string text_field(std::string_view key, std::string_view variant) const;
  // The same field as a raw value, for fields that are not texts.
  nlohmann::json field(std::string_view key, std::string_view variant) const;
  [[noreturn]] void fail(std::string_view message) const { r_.fail(message); }

 private:
  // A reference, so a TaggedValue must not outlive the reader. Once the constructor has skipped
  // the value, the reader stands past it, and fail() reports from there.
  base::JsonReader& r_;
  std::string kind_;
  bool positional_ = false;
  std::vector<std::pair<std::string, nlohmann::json>> members_;  // object form
  std::vector<nlohmann::json> rest_;                             // positional form, after the kind
};

TaggedValue::TaggedValue(base::JsonReader& r, std::string_view expected,
                         const std::vector<std::string_view>& names)
    : r_(r) {
  // A copy that stays at the start of the value, so the contents can still be read after r itself
  // has moved on.
  base::JsonReader probe = r;
  r.skip_value();  // syntax first, and failures below point past the value
  nlohmann::json kind;
  switch (probe.peek()) {
    case base::JsonReader::Kind::Object: {
      probe.begin_object(expected);
      std::string key;
      bool have_kind = false;
      while (probe.next_key(key)) {
        probe.colon();
        if (key == "kind") {
          if (have_kind) fail("duplicate field `kind`");
          have_kind = true;
          kind = probe.read_value();
        } else {
          // Kept as a plain list so that field() can still see a repeated key; a JSON object would
          // hold one of the two.
          members_.emplace_back(key, probe.read_value());
        }
      }
      if (!have_kind) fail("missing field `kind`");
      break;
    }
    case base::JsonReader::Kind::Array: {
      positional_ = true;
      probe.begin_array(expected);
      if (!probe.next_element()) fail(fmt::format("invalid length 0, expected {}", expected));
      kind = probe.read_value();
      while (probe.next_element()) rest_.push_back(probe.read_value());
      break;
    }
    default:
      fail(fmt::format("invalid type: {}, expected {}",
                       base::describe_json_value(probe.read_value()), expected));
  }
  // Catches a kind such as 5, for which get() below would throw the JSON library's own exception
  // instead of a reader error.
  if (!kind.is_string()) {
    fail(fmt::format("invalid type: {}, expected variant identifier",
                     base::describe_json_value(kind)));
  }
  kind_ = kind.get<std::string>();
  // After this check kind() is one of the given names, which lets the codecs handle their last
  // kind in a plain else.
  if (std::find(names.begin(), names.end(), kind_) == names.end()) fail(unknown_kind(kind_, names));
}

// Kinds without a field never call this, so their other keys go unjudged:
// {"kind":"uncorroborated","note":1} reads without an error.
nlohmann::json TaggedValue::field(std::string_view key, std::string_view variant) const {
  if (positional_) {
    // rest_ leaves out the kind, so ["gated"] counts as length 0 and ["gated","schema"] has the 1
    // element wanted.
    if (rest_.empty()) fail(fmt::format("invalid length 0, expected {} with 1 element", variant));
    if (rest_.size() > 1) fail("trailing characters");
    return rest_.front();
  }
  // The loop goes on after a match so that a second one is noticed. The pointer stays valid
  // because members_ does not change here.
  const nlohmann::json* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k != key) continue;
    if (found) fail(fmt::format("duplicate field `{}`", key));
    found = &v;
  }
  if (!found) fail(fmt::format("missing field `{}`", key));
  return *found;
}

std::string TaggedValue::text_field(std::string_view key, std::string_view variant) const {
  nlohmann::json v = field(key, variant);
  if (!v.is_string()) {
    fail(fmt::format("invalid type: {}, expected a string", base::describe_json_value(v)));
  }
  return v.get<std::string>();
}

// A category: its name, or an object whose one key is the name and whose value is null or [].
std::expected<GatedCategory, std::string> category_from_json(const nlohmann::json& v) {
  // No reader is at hand here, so an error goes back as text and the codecs pass it to fail().
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 &&
             (v.begin().value().is_null() ||
              (v.begin().value().is_array() && v.begin().value().empty()))) {
    // {"wire_format":null} and {"schema":[]} arrive here; {"schema":1} or an object with two keys
    // is an invalid type.
    name = v.begin().key();
  } else {
    return std::unexpected(
        fmt::format("invalid type: {}, expected enum GatedCategory", base::describe_json_value(v)));
  }
  auto category = category_from_name(name);
  if (!category) return std::unexpected(unknown_kind(name, kCategoryNames));
  return *category;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. A value outside the
// table gives an empty view.
std::string_view gated_category_name(GatedCategory category) {
  for (const auto& [c, n] : kCategories) {
    if (c == category) return n;
  }
  return {};
}

std::string_view QueueReason::kind() const { return kReasonKinds[index()]; }

std::string QueueReason::explain() const {
  struct Visitor {
    std::string operator()(const Uncorroborated&) const {
      return "No failing test or lint hit backs this. Serious findings that nothing can "
             "corroborate are the shape false positives take, so this is a question rather than "
             "an instruction.";
    }
    std::string operator()(const Gated& g) const {
      std::string_view label, consequence;
      switch (g.category) {
        case GatedCategory::PublicApi:
          label = "public API";
          consequence = "changing it breaks callers this diff cannot see";
          break;
        case GatedCategory::Schema:
          label = "schema";
          consequence = "changing it affects data already written";
          break;
        case GatedCategory::ConfigDefault:
          label = "config default";
          consequence = "changing it silently alters behaviour for every existing deployment";
          break;
        case GatedCategory::WireFormat:
          label = "wire format";
          consequence = "changing it breaks anything on the other end";
          break;
        case GatedCategory::NewDependency:
          label = "new dependency";
          consequence = "adding one is a supply-chain and maintenance commitment";
          break;
        case GatedCategory::IntentionalDecision:
          label = "an intentional decision";
          consequence = "the code looks deliberate, and the reviewer may simply disagree with it";
          break;
      }
      return fmt::format("Touches {} \u2014 {}.", label, consequence);
    }
    std::string operator()(const CheckConfigTouched& c) const { return c.detail; }
    std::string operator()(const NotAutoApplicable& n) const {
      return n.detail +
             " The loop will not guess at a change it cannot make mechanically \u2014 read the "
             "finding and decide.";
    }
  };
  // The cast hands std::visit the std::variant base, since QueueReason is a class derived from it.
  return std::visit(Visitor{}, static_cast<const QueueReason::variant&>(*this));
}

std::string_view Decision::kind() const { return kDecisionKinds[index()]; }

bool QueueItem::is_open() const { return !decision || std::holds_alternative<Defer>(*decision); }

bool DecisionQueue::raise(QueueItem item) {
  // Checked before the items, so a denied fingerprint is refused even when its item has left the
  // list or has since been approved.
  if (is_denied(item.fingerprint)) return false;
  auto same = std::find_if(items.begin(), items.end(), [&](const QueueItem& existing) {
    return existing.fingerprint == item.fingerprint;
  });
  if (same != items.end()) {
    // An open item is kept whole, with its first round, time and any deferral; the new one is
    // dropped.
    if (same->is_open()) return false;
    // The old answer goes with the old item. With a, b, c queued and a approved, raising a again
    // gives b, c, a.
    items.erase(same);
  }
  items.push_back(std::move(item));
  return true;
}

bool DecisionQueue::decide(std::string_view fingerprint, Decision decision) {
  auto found = std::find_if(items.begin(), items.end(),
                            [&](const QueueItem& item) { return item.fingerprint == fingerprint; });
  if (found == items.end()) return false;
  // The rule is stored before the decision is moved into the item, because deny points into that
  // decision.
  if (const auto* deny = std::get_if<Deny>(&decision)) {
    std::string key(fingerprint);
    // A second deny overwrites the rule, reason and time included. Approving or deferring later
    // leaves the rule in place, so raise() goes on refusing.
    deny_rules.insert_or_assign(key, DenyRule{.fingerprint = key,
                                              .reason = deny->reason,
                                              .question = found->question,
                                              .created_at = base::now()});
  }
  found->decision = std::move(decision);
  return true;
}

size_t DecisionQueue::open_count() const {
  return static_cast<size_t>(std::ranges::count_if(items, &QueueItem::is_open));
}

bool DecisionQueue::is_denied(std::string_view fingerprint) const {
  return deny_rules.find(std::string(fingerprint)) != deny_rules.end();
}

}  // namespace tolva_core::converge

namespace base::json {

using tolva_core::converge::GatedCategory;

void Codec<GatedCategory>::read(JsonReader& r, GatedCategory& out) {
  auto category = tolva_core::converge::category_from_json(r.read_value());
  // fail() does not return, so category holds a value on the next line. The JSON value has been
  // consumed by then, which puts the reader past it.
  if (!category) r.fail(category.error());
  out = *category;
}

void Codec<GatedCategory>::write(JsonWriter& w, GatedCategory v) {
  w.string(tolva_core::converge::gated_category_name(v));
}

void Codec<tolva_core::converge::QueueReason>::read(JsonReader& r,
                                                    tolva_core::converge::QueueReason& out) {
  namespace c = tolva_core::converge;
  c::TaggedValue t(r, expected, c::kReasonKinds);
  if (t.kind() == "uncorroborated") {
    out = c::Uncorroborated{};
  } else if (t.kind() == "gated") {
    auto category = c::category_from_json(t.field("category", "struct variant QueueReason::Gated"));
    if (!category) t.fail(category.error());
    out = c::Gated{*category};
  } else if (t.kind() == "check_config_touched") {
    out = c::CheckConfigTouched{
        t.text_field("detail", "struct variant QueueReason::CheckConfigTouched")};
  } else {
    // What is left is not_auto_applicable, as the constructor refused unknown kinds. A kind added
    // to kReasonKinds needs its own branch above, or it would be read as this one.
    out = c::NotAutoApplicable{
        t.text_field("detail", "struct variant QueueReason::NotAutoApplicable")};
  }
}

void Codec<tolva_core::converge::QueueReason>::write(JsonWriter& w,
                                                     const tolva_core::converge::QueueReason& v) {
  namespace c = tolva_core::converge;
  w.begin_object();
  // The kind comes first, then the alternative's one field if it has one:
  // {"kind":"gated","category":"schema"}. Uncorroborated writes its kind alone.
  w.key("kind");
  w.string(v.kind());
  if (const auto* g = std::get_if<c::Gated>(&v)) {
    w.key("category");
    w.string(c::gated_category_name(g->category));
  } else if (const auto* t = std::get_if<c::CheckConfigTouched>(&v)) {
    w.key("detail");
    w.string(t->detail);
  } else if (const auto* n = std::get_if<c::NotAutoApplicable>(&v)) {
    w.key("detail");
    w.string(n->detail);
  }
  w.end_object();
}

void Codec<tolva_core::converge::Decision>::read(JsonReader& r,
                                                 tolva_core::converge::Decision& out) {
  namespace c = tolva_core::converge;
  c::TaggedValue t(r, expected, c::kDecisionKinds);
  if (t.kind() == "approve")
    out = c::Approve{};
  else if (t.kind() == "deny")
    out = c::Deny{t.text_field("reason", "struct variant Decision::Deny")};
  else
    out = c::Defer{};
}

void Codec<tolva_core::converge::Decision>::write(JsonWriter& w,
                                                  const tolva_core::converge::Decision& v) {
  w.begin_object();
  w.key("kind");
  w.string(v.kind());
  if (const auto* d = std::get_if<tolva_core::converge::Deny>(&v)) {
    // Written even when empty, because reading a deny without this key fails.
    w.key("reason");
    w.string(d->reason);
  }
  w.end_object();
}

}  // namespace base::json
