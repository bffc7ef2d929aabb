// SPDX-License-Identifier: MIT
#pragma once

// Writes to standard output and standard error, with the broken-pipe rule,
// and the standard streams held open while the launcher runs.

#include <string_view>

// Writes all of `text` to standard output or standard error (`fd` 1 or 2).
// When the reading end of that stream is closed, the launcher ends by the
// broken-pipe signal at once, as it would if it did not ignore that signal
// elsewhere; any other failure is ignored.
void writeStream(int fd, std::string_view text);

// Makes sure that descriptors 0, 1 and 2 are open, so that no file that the
// launcher opens takes the place of a standard stream (a key file in the
// place of standard error would receive a report). Where one is closed, the
// null device holds its place, marked close-on-exec, so that the server
// still finds that stream closed.
void holdStandardStreams();
