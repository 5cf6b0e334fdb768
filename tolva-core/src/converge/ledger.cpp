/*
 * Turns the way a run ended, and the rows of its rounds, into the forms that are stored and shown.
 * An Exit becomes a LedgerExit with a label, a sentence and a clean flag, and a stored converged
 * end can later be rebuilt from the number of questions open at that time. Verify statuses share
 * one name table, which serves the display helpers as well as the JSON codec, so stored and shown
 * names stay side by side. The codecs at the end accept more than one JSON form for a recurrent
 * value and for a status.
 */
#include "tolva-core/src/converge/ledger.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "base/src/unicode.hpp"

namespace tolva_core::converge {

namespace {

// One status with its three spellings: the one in the JSON, the short label and the display name.
struct VerifyNames {
  VerifyStatus status;
  std::string_view stored;
  std::string_view label;
  std::string_view display;
};

// The stored names are what saved ledgers contain, so changing one makes older records unreadable.
// The status codec's error message takes its list of names from a separate array, kStored, which
// has to be kept in step with this table.
constexpr std::array<VerifyNames, 6> kVerifyNames{{
    {VerifyStatus::Passed, "passed", "pass", "Passed"},
    {VerifyStatus::Failed, "failed", "fail", "Failed"},
    {VerifyStatus::TimedOut, "timed_out", "timeout", "TimedOut"},
    {VerifyStatus::NoChecks, "no_checks", "no checks", "NoChecks"},
    {VerifyStatus::Skipped, "skipped", "skipped", "Skipped"},
    {VerifyStatus::NotRun, "not_run", "not run", "NotRun"},
}};

const VerifyNames& names_of(VerifyStatus status) {
  for (const auto& n : kVerifyNames) {
    if (n.status == status) return n;
  }
  // A value outside the table takes the last entry, so NotRun's place at the end matters.
  return kVerifyNames.back();
}

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum Recurrent";

}  // namespace

LedgerExit ledger_exit(const Exit& exit) {
  // Indexed by the alternative's position in Exit, so the order must follow the variant's, and a
  // new alternative needs its label at the same place.
  static constexpr std::array<std::string_view, 8> kLabels = {
      "converged",          "stalled",   "not-reviewed",  "tripped", "capped",
      "verify-repeat-fail", "cancelled", "checks-not-run"};
  LedgerExit out;
  out.label = kLabels[exit.index()];
  if (const auto* c = std::get_if<Converged>(&exit)) {
    // Converged with 0 open questions is clean; with 3 it keeps its place in the variant but is
    // relabelled and not clean.
    out.is_clean = c->open_questions == 0;
    if (!out.is_clean) out.label = "needs-decision";
  }
  if (const auto* n = std::get_if<ChecksNotRun>(&exit)) out.checks = n->checks;
  out.description = exit.describe();
  return out;
}

LedgerExit exit_as_now(const LedgerExit& stored, uint64_t open_questions) {
  // Both labels come from Converged, so either can turn into the other. The whole end is rebuilt,
  // because the sentence and the clean flag depend on the count as well.
  if (stored.label != "converged" && stored.label != "needs-decision") return stored;
  return ledger_exit(Converged{open_questions});
}

// This end has no Exit behind it, so its label and sentence are written out here; exit_as_now
// returns it unchanged.
LedgerExit LedgerExit::interrupted() {
  return LedgerExit{
      .label = "interrupted",
      .description =
          "Interrupted \u2014 Tolva stopped partway through. Whatever rounds finished "
          "are below, and what changed in the worktree after the last of them has a "
          "row of its own.",
      .is_clean = false};
}

LedgerExit LedgerExit::failed(std::string error) {
  return LedgerExit{.label = "failed", .description = std::move(error), .is_clean = false};
}

bool LedgerExit::cut_off() const { return label == "interrupted" || label == "failed"; }

std::string signal_name(int32_t signal) {
  // sigabbrev_np is a glibc extension that gives the name without its prefix, or null for a number
  // it does not know: 9 gives "KILL" and so "SIGKILL", while an unknown number is shown as digits.
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? fmt::format("SIG{}", abbrev) : std::to_string(signal);
}

std::string CheckRecord::why() const {
  // The kind of end is looked at before the exit code, because a check that never started can
  // still carry one: a shell's 127 would otherwise read as "exit status 127".
  switch (end) {
    case CheckEnd::TimedOut:
      return "timed out";
    case CheckEnd::NotRun:
      return fmt::format("not run: `{}` could not start", program.value_or(command));
    case CheckEnd::Failed:
      break;
  }
  if (signal) return "killed by " + signal_name(*signal);
  if (exit_code) return fmt::format("exit status {}", *exit_code);
  return "failed";
}

void SeverityCounts::add(std::string_view severity) {
  // Case is ignored but spaces are not trimmed. Whatever is not one of the three upper names
  // counts as low, so each finding lands in exactly one count and the total matches the number of
  // findings.
  std::string upper = base::to_upper(severity);
  if (upper == "BLOCKING")
    ++blocking;
  else if (upper == "HIGH")
    ++high;
  else if (upper == "MEDIUM")
    ++medium;
  else
    ++low;
}

std::string SeverityCounts::compact() const {
  return fmt::format("{}/{}/{}/{}", blocking, high, medium, low);
}

uint64_t Recurrent::count() const {
  if (const auto* n = std::get_if<uint64_t>(this)) return *n;
  return std::get<std::vector<RecurrentFinding>>(*this).size();
}

std::string_view verify_status_label(VerifyStatus status) { return names_of(status).label; }

std::string_view verify_status_display_name(VerifyStatus status) {
  return names_of(status).display;
}

std::string LedgerRow::net_lines_display() const {
  // Two's-complement subtraction gives the signed difference for any realistic line counts.
  auto net = static_cast<int64_t>(added_lines - removed_lines);
  // The plus flag gives zero a sign as well, so an even round shows "+0".
  return fmt::format("{:+}", net);
}

void Ledger::push(LedgerRow row) { rows.push_back(std::move(row)); }

void finish_ledger(Ledger& ledger, const Exit& exit) { ledger.exit = ledger_exit(exit); }

std::optional<double> Ledger::total_cost_usd() const {
  // Stays empty until some row has a cost, which keeps "not known" apart from a cost of zero.
  std::optional<double> total;
  for (const auto& row : rows) {
    if (row.cost_usd) total = total.value_or(0.0) + *row.cost_usd;
  }
  return total;
}

}  // namespace tolva_core::converge

namespace base::json {

using tolva_core::converge::Recurrent;
using tolva_core::converge::RecurrentFinding;
using tolva_core::converge::VerifyStatus;

// The value is consumed whole first, so a syntax error wins; then it is tried as a count and as
// a list, and a value that is neither fails where it ends, without the inner error.
void Codec<Recurrent>::read(JsonReader& r, Recurrent& out) {
  // The copy stays in front of the value while r moves past it, so a failed attempt leaves r at
  // the value's end.
  JsonReader probe = r;
  r.skip_value();
  try {
    if (probe.peek() == JsonReader::Kind::Number) {
      // A negative or fractional number throws here and ends in the untagged message below.
      out = probe.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64");
      return;
    }
    if (probe.peek() == JsonReader::Kind::Array) {
      std::vector<RecurrentFinding> list;
      Codec<std::vector<RecurrentFinding>>::read(probe, list);
      out = std::move(list);
      return;
    }
  } catch (const JsonError&) {
  }
  r.fail(tolva_core::converge::kUntagged);
}

void Codec<Recurrent>::write(JsonWriter& w, const Recurrent& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) {
    w.unsigned_int(*n);
  } else {
    Codec<std::vector<RecurrentFinding>>::write(w, std::get<std::vector<RecurrentFinding>>(v));
  }
}

// A stored name, or an object whose one key is a stored name and whose value is null.
void Codec<VerifyStatus>::read(JsonReader& r, VerifyStatus& out) {
  static constexpr std::array<std::string_view, 6> kStored = {"passed",    "failed",  "timed_out",
                                                              "no_checks", "skipped", "not_run"};
  auto from_name = [&](const std::string& name) {
    for (const auto& n : tolva_core::converge::kVerifyNames) {
      if (n.stored == name) return n.status;
    }
    // Names are matched exactly, so "Passed" is refused although "passed" is known.
    r.fail(unknown_variant(name, kStored));
  };
  if (r.peek() == JsonReader::Kind::String) {
    out = from_name(r.read_string(expected));
    return;
  }
  if (r.peek() != JsonReader::Kind::Object) r.fail_invalid_type(expected);
  r.begin_object(expected);
  std::string key;
  // An empty object names no status.
  if (!r.next_key(key)) r.fail("invalid type: map, expected enum VerifyStatus");
  out = from_name(key);
  r.colon();
  if (!r.take_null()) r.fail_invalid_type("unit variant");
  // A second key is an error even when the first was a good name.
  if (r.next_key(key)) r.fail("expected `}`");
}

void Codec<VerifyStatus>::write(JsonWriter& w, VerifyStatus v) {
  w.string(tolva_core::converge::names_of(v).stored);
}

}  // namespace base::json
