#pragma once
// base::guard_children: the children a process starts end with it, however it ends.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// Forks a small helper that holds the read end of a pipe only this process writes to. Every
// child base::Process starts from then on is registered with it, and forgotten once reaped. When
// the pipe closes (this process exited or was killed, SIGKILL included) the helper stops every
// registered child, every process of the session a grouped child leads and everything they
// started, and then kills them all. A program that starts a session of its own from a child that
// has already ended (a daemon, such as tmux's server) is left alone.
//
// A child spawned to contain what it starts (ProcessSpec::contain) carries a mark in its
// environment that its descendants inherit, daemons that leave its session included: the helper
// also ends every process that carries a mark of this process.
//
// The helper is watched: when it ends while this process lives (it was killed), a new one is
// started, told of every child not reaped yet, and a warning says so once.
//
// Call once, early, from the main thread. False (errno set) when the helper cannot be made; the
// process then goes on without one.
bool guard_children();

// Whether guard_children has started the helper in this process.
bool children_guarded();

// The pid of the helper, or -1 without one; for tests.
pid_t child_guard_pid();

// The environment entry that marks the contained child `serial` of this process and what it
// starts: "TOLVA_CONTAINED_<pid>=<serial>".
std::string containment_mark(unsigned serial);

// Stops and then kills every other process whose environment carries `mark` (a whole entry),
// until none is left: what a contained child left behind once it ended. Processes that started
// before `since` (clock ticks after boot, as /proc tells it) are not looked at.
void end_marked(std::string_view mark, unsigned long long since = 0);

namespace guard {
// What Process tells the helper: a child it spawned (`leads_session`: in a session of its own,
// whose other members the helper takes too), and a child it reaped.
void started(pid_t pid, bool leads_session);
void reaped(pid_t pid);
}  // namespace guard

}  // namespace base
