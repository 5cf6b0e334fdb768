#pragma once
// The decision inbox: every open question the converge loop queued, across sessions, most severe
// first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_desktop::commands {

// One open decision. Every key is written; an absent value as null.
struct InboxItemDto {
  std::string session_id;
  std::string session_title;
  std::optional<std::string> repo;
  std::string fingerprint;
  std::string question;
  std::string severity;
  std::string file;
  std::optional<uint64_t> line;
  std::optional<std::string> symbol;
  std::string reason;
  uint64_t round = 0;

  bool operator==(const InboxItemDto&) const = default;
};

// Sort rank of a severity, ASCII letter case ignored: critical and blocking 0, high 1, medium 2,
// low 3, anything else 4.
int rank(std::string_view severity);

// The open items (undecided or deferred) of at most 500 listed sessions, stably sorted by rank,
// then by round; ties keep the store's order and each queue's order. Sessions whose record
// cannot be read or has no converge state add nothing. Throws only when the store cannot be
// opened or listed.
std::vector<InboxItemDto> decision_inbox();

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::InboxItemDto> {
  using I = tolva_desktop::commands::InboxItemDto;
  static constexpr std::string_view name = "InboxItemDto";
  static inline const auto fields = std::tuple{
      required("session_id", &I::session_id),
      required("session_title", &I::session_title),
      nullable("repo", &I::repo),
      required("fingerprint", &I::fingerprint),
      required("question", &I::question),
      required("severity", &I::severity),
      required("file", &I::file),
      nullable("line", &I::line),
      nullable("symbol", &I::symbol),
      required("reason", &I::reason),
      required("round", &I::round),
  };
};
