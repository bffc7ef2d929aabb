// SPDX-License-Identifier: MIT
#pragma once

// The rules of the server launch that depend on nothing but their input:
// the PATH value's entries and the cleaning of a candidate path, the
// server's environment, and the text of how a process ended.

#include <string>
#include <string_view>
#include <vector>

// The entries of a PATH value, an empty entry standing for ".". An empty
// value has none.
[[nodiscard]] std::vector<std::string_view> pathEntries(std::string_view pathValue);

// `path` cleaned lexically: repeated "/" collapsed, "." elements dropped,
// ".." elements resolved against the element before them; "." when
// nothing is left.
[[nodiscard]] std::string cleanPath(std::string_view path);

// The environment for the server: `env` (a null-terminated array) in its
// order, each variable once with its first value, entries without "="
// kept as they are, empty entries dropped. Points into `env`.
[[nodiscard]] std::vector<char*> serverEnvironment(char* const* env);

// The text that describes how a process ended, from its wait status:
// "exit status N", or "signal: <description>" with " (core dumped)" where
// a core image was written. Empty for status 0.
[[nodiscard]] std::string outcomeText(int status);
