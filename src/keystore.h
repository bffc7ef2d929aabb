// SPDX-License-Identifier: MIT
#pragma once

// The ways a new key file is made so that it appears under its name only
// whole, and the one place that chooses among them.

#include "error.h"
#include "keyplace.h"

#include <expected>
#include <optional>
#include <string>

// Who stored the key file: this start, or another start of the launcher
// that got there first.
enum class StoredBy { thisStart, anotherStart };

// What became of a store: who stored the key file, and a file of this
// start's that stays behind since it could not be removed (the error of its
// removal).
struct Stored {
    StoredBy by;
    std::optional<Error> kept;
};

// Stores `key` in a new key file at `place`, owner-only, or fails as an
// ordinary creating open of `keyPath` (the key file's path as given, which
// reports name) fails there. A key file that another start stored
// meanwhile is never replaced. A file this leaves incomplete is removed
// again.
[[nodiscard]] std::expected<Stored, Error> storeKey(const std::string& keyPath, const Place& place,
                                                    const std::string& key);
