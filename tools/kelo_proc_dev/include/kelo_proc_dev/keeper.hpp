// The keeper: one small process per started action, between the manager and
// the action's processes. It is the manager's own executable run in a hidden
// mode, so it is always the same build as the manager that speaks to it,
// even after an upgrade has replaced the file on disk. It
// - is the child subreaper of that action alone: every descendant whose
//   parent ends is handed to it, never to the manager or to init, so the
//   action's processes are exactly the keeper's descendants, however often
//   they fork or call setsid;
// - reaps all of them, and keeps the main process unreaped while any other
//   runs, so that its pid (and the session and group ids it leads) cannot
//   be taken by another process while anything of the action lives;
// - tells the manager how the main process ended and when nothing is left;
// - signals, on the manager's order, each process it verifies as a live
//   descendant at the moment the signal is sent (through a pidfd), never a
//   group or a session by its id;
// - ends the whole tree when the manager dies (its channel reaches its end
//   or the death signal arrives): the stop signal, then SIGKILL at the stop
//   limit;
// - carries the action's output from a pipe into its log file, which it
//   moves aside between lines at the size limit (output_pump.hpp), and has
//   written all that the action wrote before it reports an end.
// process_control.cpp starts it and speaks to it (keeper_protocol.hpp);
// main.cpp enters it.
#pragma once

#include <kelo_proc_dev/keeper_protocol.hpp>

namespace kelo_proc_dev {

// The keeper's whole life; returns its exit status.
[[nodiscard]] int run_keeper(int argc, char** argv);

}  // namespace kelo_proc_dev
