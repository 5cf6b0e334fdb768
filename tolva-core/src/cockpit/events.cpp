/*
 * Turns the hook event log into one state per agent session and finds the running agent processes
 * through ps. load() passes each line of both log files through parse_line and sorts the result by
 * time; latest() depends on that order, because later events simply overwrite what earlier ones
 * left. alive() feeds the ps listing to parse_ps, and its set is what any_process_alive compares
 * with the ids kept by the fold. Nothing is cached between calls, and unusable input makes a
 * result smaller instead of raising an error.
 */
#include "tolva-core/src/cockpit/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdlib>
#include <exception>

#include "base/src/fd.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::cockpit::events {
namespace fs = std::filesystem;

namespace {

// One day, in the seconds that Event::t counts.
constexpr double kPidMemorySeconds = 86400.0;

// ps normally answers at once; a stuck one must not stall every later rebuild of the fleet view.
constexpr std::chrono::seconds kPsTimeout{10};
constexpr size_t kPsMaxOutput = 16 << 20;

// Appends the events of one file. The file is opened without blocking so that a FIFO or other
// special file put in the log's place cannot hang the reader; only regular files are read.
void read_file(const fs::path& path, std::vector<Event>& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file that was checked is the
  // one read even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  base::LineReader reader(fd.get(), kMaxLineBytes);
  std::string line;
  while (true) {
    auto status = reader.next(line);
    if (status == base::LineReader::Status::Eof) break;
    if (status == base::LineReader::Status::TooLong) continue;
    if (auto event = parse_line(line)) out.push_back(std::move(*event));
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A u32 in decimal with an optional leading "+", nothing else.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps the sum small: from at most 4294967295 one more digit gives
    // at most 42949672959, so 64 bits cannot overflow however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string_view kind_text(Kind kind) { return base::json::enum_name(kind); }

bool Latest::any_process_alive(const PidSet& alive) const {
  return std::any_of(pids.begin(), pids.end(),
                     [&](const auto& entry) { return alive.contains(entry.first); });
}

fs::path state_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".tolva" / "cockpit";
}

std::optional<Event> parse_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!base::is_valid_utf8(line)) return std::nullopt;
  try {
    return base::json::from_json<Event>(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Event> load() {
  std::vector<Event> events;
  const fs::path dir = state_dir();
  // The older generation first, so that equal times fold in the order they were written.
  read_file(dir / "events.jsonl.1", events);
  read_file(dir / "events.jsonl", events);
  // strong_order ranks every pair of doubles, even NaN, which a plain < does not, so the sort
  // always gets a consistent order.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return std::strong_order(a.t, b.t) < 0; });
  return events;
}

std::map<std::string, Latest> latest(const std::vector<Event>& events) {
  std::map<std::string, Latest> out;
  for (const Event& event : events) {
    if (event.sid.empty()) continue;
    auto [it, created] = out.try_emplace(event.sid);
    Latest& entry = it->second;
    // A new entry takes the event's kind first, so the comparison below sees no change. Without
    // this, a session opening with "start" at 100 would keep since at 0, because Start is also the
    // default kind.
    if (created) {
      entry.ev = event.ev;
      entry.since = event.t;
      entry.at = event.t;
    }
    // Has to run before ev is overwritten, or a change of kind could not be seen.
    if (event.ev != entry.ev) entry.since = event.t;
    entry.ev = event.ev;
    entry.at = event.t;
    if (event.pid) {
      entry.pid = event.pid;
      entry.pids.insert_or_assign(*event.pid, event.t);
      entry.pid_at = event.t;
    }
    switch (event.ev) {
      case Kind::Prompt:
      case Kind::Wait:
        // Copied even when the event has no message, so a prompt without one clears an older
        // notification.
        entry.msg = event.msg;
        break;
      case Kind::Stop:
        entry.msg.reset();
        break;
      case Kind::Start:
      case Kind::End:
        break;
    }
  }
  for (auto& [sid, entry] : out) {
    // Done after the fold because the cut-off depends on the session's final time. With a last
    // event at 90000 the cut-off is 3600: an id last seen at 0 goes, one seen at exactly 3600
    // stays. `pid` is not cleared along with it.
    const double oldest = entry.at - kPidMemorySeconds;
    std::erase_if(entry.pids, [&](const auto& seen) { return seen.second < oldest; });
  }
  return out;
}

PidSet parse_ps(std::string_view raw) {
  // Replacing invalid bytes keeps a row whose path is not UTF-8. The views below point into this
  // string, so it must outlive them.
  const std::string text = base::lossy_utf8(raw);
  PidSet out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string trimmed = base::trim(line);
    std::string_view entry = trimmed;
    size_t split = std::string_view::npos;
    for (size_t i = 0; i < entry.size();) {
      // next_code_point moves i past the character, so the start of the white space is saved
      // first.
      size_t at = i;
      if (base::is_white_space(base::next_code_point(entry, i))) {
        split = at;
        break;
      }
    }
    if (split == std::string_view::npos) continue;
    // Everything after the id is the command, so a path with spaces in its folders still yields
    // its last component.
    const std::string command = base::trim(entry.substr(split));
    std::string_view name = command;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (!name.ends_with("claude")) continue;
    if (auto pid = parse_u32(entry.substr(0, split))) out.insert(*pid);
  }
  return out;
}

PidSet alive() {
  base::ProcessSpec spec;
  // The "=" after each column name leaves its heading empty, so ps prints no header row.
  spec.argv = {"ps", "-axo", "pid=,comm="};
  spec.new_process_group = true;
  try {
    // The exit status is not looked at; whatever was printed is parsed. An exception gives the
    // same empty set as a machine with no agent running.
    base::Output output = base::run(spec, base::RunLimits{kPsTimeout, kPsMaxOutput});
    return parse_ps(output.out);
  } catch (const std::exception&) {
    return {};
  }
}

bool blocks_the_turn(const std::optional<std::string>& msg) {
  if (!msg) return false;
  const std::string lower = base::to_lower(*msg);
  // Matches parts of words too, so "permissions" and "approved" count.
  for (std::string_view word : {"permission", "approve", "confirm"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolva_core::cockpit::events
