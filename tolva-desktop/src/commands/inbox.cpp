// The decision_inbox command, and the table rows of the inbox area.
#include "tolva-desktop/src/commands/inbox.hpp"

#include <algorithm>
#include <exception>

#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/commands/support/repo_name.hpp"
#include "tolva-desktop/src/commands/support/session_context.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

constexpr size_t kInboxListLimit = 500;

}  // namespace

int rank(std::string_view severity) {
  const std::string s = base::ascii_lower(severity);
  // Blocking is the review engine's most severe level, so it leads with critical.
  if (s == "critical" || s == "blocking") return 0;
  if (s == "high") return 1;
  if (s == "medium") return 2;
  if (s == "low") return 3;
  return 4;
}

std::vector<InboxItemDto> decision_inbox() {
  tolva_core::session::SessionManager store;
  std::vector<InboxItemDto> items;
  for (const tolva_core::session::Session& session : store.list_sessions(kInboxListLimit, 0)) {
    std::optional<tolva_core::session::ConvergeState> converge;
    try {
      converge = store.get_session(session.id).converge;
    } catch (const std::exception&) {
      continue;  // an unreadable record shows no items
    }
    if (!converge) continue;
    const std::optional<std::string> repo =
        session.project_root ? repo_name(*session.project_root) : std::nullopt;
    for (const tolva_core::converge::QueueItem& item : converge->queue.open()) {
      items.push_back(InboxItemDto{
          .session_id = session.id,
          .session_title = session.title,
          .repo = repo,
          .item = queue_item_dto(item),
      });
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const InboxItemDto& a, const InboxItemDto& b) {
    const int ra = rank(a.item.severity), rb = rank(b.item.severity);
    if (ra != rb) return ra < rb;
    return a.item.round < b.item.round;
  });
  return items;
}

// The inbox and the session context: what a human should look at across sessions.
void add_inbox_commands(ipc::CommandTable& table) {
  table.add(ipc::async("decision_inbox", [](ipc::Context&) { return decision_inbox(); }));
  table.add(ipc::async("session_context", {"sessionId"},
                       [](ipc::Context&, std::optional<std::string> session_id) {
                         return session_context(session_id, base::now());
                       }));
}

}  // namespace tolva_desktop::commands
