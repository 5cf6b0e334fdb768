#pragma once
// The agent CLI's session transcripts under ~/.claude*/projects: which agent session worked in
// which folder, how full its context is and when it last wrote, read from a bounded head and tail
// of each file.

#include <re2/re2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::cockpit::transcript {

// The facts taken from one transcript file.
struct Transcript {
  std::string sid;  // the file name without its extension: the agent CLI's session id
  std::string cwd;  // the last working folder the transcript records
  // Input plus cache creation plus cache read tokens of the last usage record.
  std::optional<uint64_t> context_tokens;
  std::optional<std::string> model;  // of the last model record
  double mtime = 0;                  // seconds since 1970, with the fraction

  bool operator==(const Transcript&) const = default;
};

// Bytes read from the start of a transcript, and at most from its end.
inline constexpr size_t kHeadBytes = 64 * 1024;
inline constexpr size_t kTailBytes = 256 * 1024;
// Smaller files hold no exchange worth showing and are not opened.
inline constexpr uint64_t kMinTranscriptBytes = 512;

// The agent CLI's configuration folders: the entries of $HOME (else ".") whose names begin with
// ".claude" and that hold a folder "projects" (links followed), sorted by path.
std::vector<std::filesystem::path> config_dirs();

// The name the agent CLI gives the project folder of `path`: every "." and "/" becomes "-".
std::string encode(std::string_view path);

// The transcripts of agents whose project folder name begins with the encoded form of one of
// `folders` (an agent that worked in or below one of them), newest modification first, one per
// agent session id. Folders, files and records that cannot be read are skipped; the paths from
// HOME and the listings are taken literally, never as patterns. Never throws.
std::vector<Transcript> scan_under_any(const std::vector<std::filesystem::path>& folders);

// The facts of one transcript file, or none when it is too small, cannot be read or records no
// working folder.
std::optional<Transcript> read_transcript(const std::filesystem::path& file);

// The unescaped group 1 of the last match of `pattern` in the last of `texts` (one or two),
// else in the text before it; none when neither has a match.
std::optional<std::string> last(const re2::RE2& pattern, std::span<const std::string_view> texts);

// The content of a JSON string as the file holds it, decoded; unchanged when it is not a valid
// JSON string body.
std::string unescape(std::string_view raw);

// Group `group` of a usage match as a number, when the group took part and parses as a u64.
std::optional<uint64_t> last_usage(std::span<const re2::StringPiece> match, size_t group);

// The size of the named model's context window, when the name tells it.
std::optional<uint64_t> context_window(const std::optional<std::string>& model);

// Keeps the first transcript of each sid, in order.
std::vector<Transcript> dedupe(std::vector<Transcript> sorted);

// The patterns matched against the compact JSON of a transcript, compiled once.
const re2::RE2& cwd_pattern();
const re2::RE2& usage_pattern();
const re2::RE2& model_pattern();

}  // namespace tolva_core::cockpit::transcript
