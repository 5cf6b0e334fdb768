#pragma once
// tolva_core::converge queue records: what waits for a human, the answers, and the deny rules.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/src/record.hpp"
#include "base/src/time.hpp"

namespace tolva_core::converge {

// The finding-identity scheme that items and deny rules are recorded under. A stored queue of
// another version is stale: its fingerprints no longer name the same findings.
inline constexpr uint32_t kCurrentIdentityVersion = 2;

// What a gated finding touches; the stored name is the only name a category has.
enum class GatedCategory {
  PublicApi,
  Schema,
  ConfigDefault,
  WireFormat,
  NewDependency,
  IntentionalDecision,
};

std::string_view gated_category_name(GatedCategory category);

// Why a finding waits for a human.
struct Uncorroborated {
  bool operator==(const Uncorroborated&) const = default;
};
struct Gated {
  GatedCategory category = GatedCategory::PublicApi;
  bool operator==(const Gated&) const = default;
};
// Part of the stored format; nothing raises it today.
struct CheckConfigTouched {
  std::string detail;
  bool operator==(const CheckConfigTouched&) const = default;
};
struct NotAutoApplicable {
  std::string detail;
  bool operator==(const NotAutoApplicable&) const = default;
};

struct QueueReason : std::variant<Uncorroborated, Gated, CheckConfigTouched, NotAutoApplicable> {
  using variant::variant;
  // "uncorroborated", "gated", "check_config_touched" or "not_auto_applicable".
  std::string_view kind() const;
  // The sentence that tells a human why the finding waits.
  std::string explain() const;
};

// A human's answer. Approve and Deny close an item; Defer leaves it open.
struct Approve {
  bool operator==(const Approve&) const = default;
};
struct Deny {
  std::string reason;  // may be empty
  bool operator==(const Deny&) const = default;
};
struct Defer {
  bool operator==(const Defer&) const = default;
};

struct Decision : std::variant<Approve, Deny, Defer> {
  using variant::variant;
  // "approve", "deny" or "defer".
  std::string_view kind() const;
};

// One question waiting for a human, matched by its fingerprint alone.
struct QueueItem {
  std::string fingerprint;
  std::string question;
  std::string severity;
  std::string file;
  std::optional<std::string> symbol;
  std::optional<uint64_t> line;
  QueueReason reason;
  std::optional<Decision> decision;
  base::Time raised_at{};
  uint64_t round = 0;

  // Undecided or deferred.
  bool is_open() const;
};

// A remembered denial; it keeps the question so it can be shown without the item.
struct DenyRule {
  std::string fingerprint;
  std::string reason;
  std::string question;
  base::Time created_at{};
};

// The questions of a session that wait for a human, in the order raised, and the denials that
// keep a finding from being asked again. Holds at most one item per fingerprint as long as items
// only come in through raise(). Does no input or output and takes no lock: the caller holds the
// queue for the call.
struct DecisionQueue {
  uint32_t identity_version = kCurrentIdentityVersion;
  std::vector<QueueItem> items;
  std::map<std::string, DenyRule> deny_rules;  // keyed by fingerprint

  // Queues the item unless its fingerprint is denied or already open; a decided item with the
  // same fingerprint is replaced by the new one at the end.
  bool raise(QueueItem item);
  // Sets the decision of the item with this fingerprint; a deny also stores a deny rule. False,
  // and nothing changed, when no item has the fingerprint.
  bool decide(std::string_view fingerprint, Decision decision);
  size_t open_count() const;
  // The open items in list order, by reference.
  auto open() const {
    return items | std::views::filter([](const QueueItem& item) { return item.is_open(); });
  }
  bool is_denied(std::string_view fingerprint) const;
};

}  // namespace tolva_core::converge

template <>
struct base::json::Codec<tolva_core::converge::GatedCategory> {
  static constexpr std::string_view expected = "enum GatedCategory";
  static void read(JsonReader& r, tolva_core::converge::GatedCategory& out);
  static void write(JsonWriter& w, tolva_core::converge::GatedCategory v);
};

template <>
struct base::json::Codec<tolva_core::converge::QueueReason> {
  static constexpr std::string_view expected = "internally tagged enum QueueReason";
  static void read(JsonReader& r, tolva_core::converge::QueueReason& out);
  static void write(JsonWriter& w, const tolva_core::converge::QueueReason& v);
};

template <>
struct base::json::Codec<tolva_core::converge::Decision> {
  static constexpr std::string_view expected = "internally tagged enum Decision";
  static void read(JsonReader& r, tolva_core::converge::Decision& out);
  static void write(JsonWriter& w, const tolva_core::converge::Decision& v);
};

template <>
struct base::json::Record<tolva_core::converge::QueueItem> {
  using I = tolva_core::converge::QueueItem;
  static constexpr std::string_view name = "QueueItem";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("fingerprint", &I::fingerprint), required("question", &I::question),
      required("severity", &I::severity),       required("file", &I::file),
      optional("symbol", &I::symbol),           optional("line", &I::line),
      required("reason", &I::reason),           optional("decision", &I::decision),
      required("raised_at", &I::raised_at),     defaulted("round", &I::round),
  };
};

template <>
struct base::json::Record<tolva_core::converge::DenyRule> {
  using D = tolva_core::converge::DenyRule;
  static constexpr std::string_view name = "DenyRule";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("fingerprint", &D::fingerprint),
      required("reason", &D::reason),
      required("question", &D::question),
      required("created_at", &D::created_at),
  };
};

template <>
struct base::json::Record<tolva_core::converge::DecisionQueue> {
  using Q = tolva_core::converge::DecisionQueue;
  static constexpr std::string_view name = "DecisionQueue";
  static constexpr bool positional = true;
  // A stored queue without its own version predates versioning: it reads as 0, hence stale.
  static inline const auto fields = std::tuple{
      defaulted("identity_version", &Q::identity_version).absent(0),
      defaulted("items", &Q::items),
      defaulted("deny_rules", &Q::deny_rules),
  };
};
