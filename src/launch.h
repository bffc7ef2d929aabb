// SPDX-License-Identifier: MIT
#pragma once

// The server launch: `tolvend` found through PATH, started with the key in
// the foreground, and waited for.

#include "error.h"
#include "signals.h"

#include <csignal>
#include <expected>
#include <string>
#include <string_view>

// The server's name, as it is searched for and as its argument zero.
inline constexpr std::string_view serverName = "tolvend";

// Runs the server in the foreground with the arguments "-k" and `key`, and
// waits for it. Yields the launcher's exit status: 0 when the server ended
// with status 0, or 128 plus the number of the stop signal that it was
// handed (as the first process of a PID namespace); otherwise the error that
// describes why it could not start or how it ended. `start` is what the
// launcher found at its start.
[[nodiscard]] std::expected<int, Error> runServer(const std::string& key, const SignalStart& start);
