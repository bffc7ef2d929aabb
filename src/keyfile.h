#pragma once

#include "error.h"

#include <expected>
#include <string>

// Makes sure that an access key is at hand for the key file `outputFile`:
// the file's whole content, byte for byte, when it is there; otherwise a new
// key, stored first in a new key file (owner-only, on stable storage, created
// exactly where an ordinary creating open of the path would create it), or
// the key that another start stored there meanwhile. Yields the key, or the
// error that stopped it; a file this leaves incomplete is removed again.
[[nodiscard]] std::expected<std::string, Error> keyAtHand(const std::string& outputFile);
