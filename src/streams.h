#pragma once

#include <string_view>

// Writes all of `text` to standard output or standard error (`fd` 1 or 2).
// When the reading end of that stream is closed, the launcher ends by the
// broken-pipe signal at once, as it would if it did not ignore that signal
// elsewhere; any other failure is ignored.
void writeStream(int fd, std::string_view text);
