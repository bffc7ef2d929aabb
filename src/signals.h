#pragma once

#include <csignal>
#include <sys/types.h>

// Sets the launcher's own reactions to signals:
// - hang-up and interrupt (unless ignored at start, then they stay ignored)
//   and termination end the launcher by that same signal;
// - quit, abort and bad system call from any origin, and fault signals sent
//   by another process, write a report and end the launcher with status 2;
//   a real fault of the launcher's own is reported and ends it by the signal;
// - the job-control signals keep the disposition the launcher started with;
// - every other signal that can be caught is ignored, the two that the C
//   library reserves included, except that a child's change of status keeps
//   its default action so that the server can be waited for.
// All signals are unblocked. Yields the signal mask the launcher started
// with, which the server gets back.
sigset_t setUpSignals();

// The signals that the server gets at their default action: all but
// hang-up, interrupt and the job-control signals, which it inherits as the
// launcher started with them.
[[nodiscard]] sigset_t serverDefaultSignals();

// What the launcher is doing, named by the report of a signal that ends it.
void noteServer(pid_t server);
