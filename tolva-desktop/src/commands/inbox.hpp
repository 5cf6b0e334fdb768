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
#include "tolva-desktop/src/commands/support/converge_records.hpp"

namespace tolva_desktop::commands {

// One open decision: the session it waits in, then the question's own keys. Every key is
// written; an absent value as null.
struct InboxItemDto {
  std::string session_id;
  std::string session_title;
  std::optional<std::string> repo;
  QueueItemDto item;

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
      flattened(&I::item),
  };
};
