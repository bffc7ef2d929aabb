// SPDX-License-Identifier: MIT
#pragma once

// The key at hand: read from the key file, or made and stored there.

#include "error.h"

#include <expected>
#include <string>
#include <vector>

// The access key, and what the start has to say about files left behind
// beside the key file, one line each for standard error.
struct KeyWithWarnings {
    std::string key;
    std::vector<std::string> warnings;
};

// Makes sure that an access key is at hand for the key file `keyPath`:
// the file's whole content, byte for byte, when it is there; otherwise a new
// key, stored first in a new key file (owner-only, on stable storage, created
// exactly where an ordinary creating open of the path would create it), or
// the key that another start stored there meanwhile. Temporary files of the
// key file that earlier starts left behind are removed once they are old
// enough that no start can still need them. Yields the key, or the error
// that stopped it; a file this leaves incomplete is removed again.
[[nodiscard]] std::expected<KeyWithWarnings, Error> keyAtHand(const std::string& keyPath);
