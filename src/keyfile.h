// SPDX-License-Identifier: MIT
#pragma once

// The key at hand: read from the key file, or made and stored there.

#include "error.h"
#include "keyplace.h"

#include <expected>
#include <string>
#include <vector>

// The access key, and the temporary files of the key file that the start
// met on the way: those it could not remove, and those of earlier starts
// that it removed, which the start has to say on standard error.
struct KeyInHand {
    std::string key;
    std::vector<Leftover> leftovers;
};

// Makes sure that an access key is at hand for the key file `keyPath`:
// the file's whole content, byte for byte, when it is there; otherwise a new
// key, stored first in a new key file (owner-only, on stable storage, created
// exactly where an ordinary creating open of the path would create it), or
// the key that another start stored there meanwhile. Temporary files of the
// key file that earlier starts left behind are removed once they are old
// enough that no start can still need them. Yields the key, or the error
// that stopped it; a file this leaves incomplete is removed again.
[[nodiscard]] std::expected<KeyInHand, Error> keyAtHand(const std::string& keyPath);
