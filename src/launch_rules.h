// SPDX-License-Identifier: MIT
#pragma once

// The rules of the server launch that depend on nothing but their input:
// the PATH value's entries and the cleaning of a candidate path, the
// server's environment, and the text of how a process ended.

#include <cstdint>
#include <span>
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

// The number of entries of the table of names that `keepFirstOfEach` needs
// for an environment of `count` entries.
[[nodiscard]] size_t nameTableSize(size_t count);

// Makes the environment `env` (its entries, without the null that ends
// them) the server's, in place: in its order, each variable once with its
// first value, entries without "=" kept as they are, empty entries dropped.
// `names` holds nameTableSize(env.size()) zeros, and is written. Yields how
// many entries are kept, at the front of `env`.
[[nodiscard]] size_t keepFirstOfEach(std::span<char*> env, std::span<uint32_t> names);

// The text that describes how a process ended, from its wait status:
// "exit status N", or "signal: <description>" with " (core dumped)" where
// a core image was written. Empty for status 0.
[[nodiscard]] std::string outcomeText(int status);
