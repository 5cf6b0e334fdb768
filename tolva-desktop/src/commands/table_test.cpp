// The command table: every command the page calls, under its exact name and in its mode.
#include "tolva-desktop/src/commands/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolva_desktop::commands {
namespace {

using ipc::Mode;

// Every command of the table. A new command adds its row here.
const std::map<std::string, Mode, std::less<>> kCommands = {
    // launch
    {"get_machine_id", Mode::Sync},
    {"get_init_params", Mode::Sync},
    // agent
    {"check_claude_code_available", Mode::Sync},
    {"claude_profiles", Mode::Sync},
    {"installed_agents", Mode::Async},
    {"agent_commands", Mode::Async},
    {"set_agent_command", Mode::Async},
    {"clear_agent_command", Mode::Async},
    {"adopt_agent_commands", Mode::Async},
    {"set_session_agent", Mode::Async},
    // sessions
    {"create_session", Mode::Sync},
    {"list_sessions", Mode::Sync},
    {"get_session", Mode::Sync},
    {"delete_session", Mode::Sync},
    {"update_session_title", Mode::Sync},
    {"add_session_message", Mode::Sync},
    {"cleanup_empty_sessions", Mode::Sync},
    {"prune_empty_sessions", Mode::Async},
    {"get_session_count", Mode::Sync},
    {"get_claude_sdk_session_id", Mode::Sync},
    {"update_claude_sdk_session_id", Mode::Sync},
    // config
    {"initialize", Mode::Async},
    {"get_config", Mode::Async},
    {"update_config", Mode::Async},
    // project
    {"set_project_root", Mode::Async},
    {"known_projects", Mode::Async},
    {"get_current_project", Mode::Sync},
    {"get_project_hints", Mode::Sync},
    {"home_dir", Mode::Sync},
    // worktree
    {"ensure_session_workdir", Mode::Async},
    {"list_worktrees", Mode::Async},
    {"adopt_worktree", Mode::Async},
    {"rename_session_branch", Mode::Async},
    {"discard_worktree", Mode::Async},
    {"clean_orphan_worktrees", Mode::Async},
    {"is_git_repo", Mode::Async},
    {"get_worktree_status", Mode::Async},
    {"worktree_diff", Mode::Async},
    {"worktree_diff_index", Mode::Async},
    {"worktree_diff_files", Mode::Async},
    {"merge_worktree", Mode::Async},
    {"session_merge_target", Mode::Async},
    {"worktree_ignored_files", Mode::Async},
    {"merge_hooks", Mode::Async},
    // terminal
    {"pty_open", Mode::Sync},
    {"pty_write", Mode::Sync},
    {"pty_resize", Mode::Sync},
    {"pty_close", Mode::Sync},
    {"pty_end", Mode::Sync},
    {"pty_alive", Mode::Sync},
    {"agent_status", Mode::Sync},
    {"clean_orphan_agents", Mode::Sync},
    // watch
    {"watch_worktree", Mode::Async},
    {"unwatch_worktree", Mode::Async},
    // review
    {"prepare_review", Mode::Async},
    {"review_session_diff", Mode::Async},
    {"session_review", Mode::Async},
    {"dismiss_review_finding", Mode::Async},
    // fix
    {"fix_finding", Mode::Async},
    // converge
    {"set_converge_enabled", Mode::Async},
    {"get_converge_state", Mode::Async},
    {"start_converge", Mode::Async},
    {"cancel_message", Mode::Async},
    {"decide_converge_finding", Mode::Async},
    {"export_converge_ledger", Mode::Async},
    // fleet
    {"fleet_state", Mode::Async},
    {"fleet_row", Mode::Async},
    // inbox
    {"decision_inbox", Mode::Async},
    {"session_context", Mode::Async},
};

// Gives both sides of the mode check a readable word, so a mismatch prints as sync against async
// and not as an enum value. Whatever is not Sync reads as async.
const char* mode_name(Mode mode) { return mode == Mode::Sync ? "sync" : "async"; }

// Compares the expected rows with the real table in both directions, since neither pass is enough
// alone: the first finds a command that was dropped or changed its mode, the second one that was
// registered without a row. A command added in an area's file therefore fails here until kCommands
// gets its row.
TEST(CommandTableTest, HoldsEveryCommandUnderItsNameAndMode) {
  const ipc::CommandTable& table = command_table();
  for (const auto& [name, mode] : kCommands) {
    // The pointer is read just below, so a missing command has to stop the test here. The first
    // missing name is then the only one reported, and the reverse pass does not run: a renamed
    // command shows up as its old name missing.
    const ipc::Command* c = table.find(name);
    ASSERT_NE(c, nullptr) << name << " is missing";
    // The command carries its own name besides the key it was found under, and the two have to
    // agree.
    EXPECT_EQ(c->name, name);
    // One side is made a std::string so that the text is compared; two plain char pointers would
    // be compared by address. A wrong mode does not stop the loop, so one run lists them all.
    EXPECT_EQ(mode_name(c->mode), std::string(mode_name(mode))) << name;
  }
  // The reverse pass goes on after a failure too, and names each command that has no row.
  for (const auto& [name, command] : table.all()) {
    EXPECT_TRUE(kCommands.contains(name)) << name << " has no row in this test";
  }
}

}  // namespace
}  // namespace tolva_desktop::commands
