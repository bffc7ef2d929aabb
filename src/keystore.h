// SPDX-License-Identifier: MIT
#pragma once

// The ways a new key file is made so that it appears under its name only
// whole, and the one place that chooses among them.

#include "error.h"

#include <expected>
#include <optional>
#include <string>

// Who stored the key file: this start, or another start of the launcher
// that got there first.
enum class StoredBy { thisStart, anotherStart };

// What became of a store, beside who stored the key file: a file of this
// start's that stays behind, since it could not be removed (the error of
// its removal).
struct Stored {
    StoredBy by;
    std::optional<Error> leftover;
};

// Stores `key` in the absent key file `outputFile`, owner-only, exactly
// where an ordinary creating open of the path would create it, or fails as
// that open fails. `absence` is the error number for which the status query
// found nothing at the path. A key file that another start stored meanwhile
// is never replaced. A file this leaves incomplete is removed again.
[[nodiscard]] std::expected<Stored, Error> storeKey(const std::string& outputFile, int absence,
                                                    const std::string& key);
