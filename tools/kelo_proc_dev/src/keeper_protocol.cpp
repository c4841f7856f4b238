/*
 * Resets signal actions before emptying the mask, so that a signal held back until then meets the
 * default action.
 */
#include <kelo_proc_dev/keeper_protocol.hpp>

#include <csignal>

namespace kelo_proc_dev {

void restore_default_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace kelo_proc_dev
