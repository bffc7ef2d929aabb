// SPDX-License-Identifier: MIT
#pragma once

// The launcher's own reactions to signals, the dispositions the server starts
// with, holding signals back, and ending by a signal.

#include <csignal>
#include <sys/types.h>

// What the launcher found at its start, which it gives back to the server:
// the signal mask it started with; and whether it is the first process of its
// PID namespace, where it is the parent of every orphan and hands stop
// signals on to the server.
struct SignalStart {
    sigset_t mask;
    bool firstProcess;
};

// Sets the launcher's own reactions to signals, as the signal table says:
// - hang-up and interrupt (unless ignored at start, then they stay ignored)
//   and termination end the launcher by that same signal; as the first
//   process of a PID namespace, while the server runs, they are handed on to
//   the server instead, and the launcher waits for its end (all but an
//   interrupt typed at the terminal, which the kernel sends to a server in
//   the launcher's process group itself);
// - quit, abort and bad system call from any origin, and fault signals sent
//   by another process, write a report and end the launcher with status 2;
//   a real fault of the launcher's own is reported and ends it by the signal;
// - the job-control signals keep the disposition the launcher started with;
// - every other signal that can be caught is ignored, the two that the C
//   library reserves included, except that a child's change of status keeps
//   its default action so that the server can be waited for.
// All signals are unblocked. Yields what the launcher found at its start.
[[nodiscard]] SignalStart setUpSignals();

// Ends the process by `signal`, as if its default action had run. Where the
// default action cannot end the process (the first process of a PID
// namespace), it ends with status 128 plus the signal's number.
[[noreturn]] void dieBySignal(int signal);

// The signals that the server gets at their default action: all but
// hang-up, interrupt and the job-control signals, which it inherits as the
// launcher started with them.
[[nodiscard]] sigset_t serverDefaultSignals();

// Holds back, for as long as it lives, the signals that end the launcher by
// its own reaction (the ending and reported signals): around a step that
// must not be cut in half, such as making a key file or starting the server
// and noting it. One that came meanwhile arrives when the hold ends, which
// gives back the mask it found (a hold within a hold keeps the outer one).
struct SignalHold {
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t found;
};

// Whether one of the signals that a hold keeps back has come meanwhile, so
// that the launcher will end once the hold ends.
[[nodiscard]] bool endingSignalPending();

// The running server, to which stop signals are handed on as the first
// process of a PID namespace, and which the report of a signal names; 0
// when none runs.
void noteServer(pid_t server);

// The first stop signal that asked the server to stop (handed on, or sent
// to it by the terminal as well); 0 when none did.
[[nodiscard]] int stopRequested();
