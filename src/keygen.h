// SPDX-License-Identifier: MIT
#pragma once

// The key generator: 48 bytes from the kernel's random source, written as 64
// characters of standard Base64.

#include "error.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

// Number of random bytes behind a key, and the length of the key's text:
// whole groups of three bytes, so the Base64 text has no padding.
inline constexpr size_t keyBytes = 48;
static_assert(keyBytes % 3 == 0);
inline constexpr size_t keyLength = keyBytes / 3 * 4;

// A new access key: 48 bytes from the kernel's random source, as 64
// characters of standard Base64. Yields the random source's error when
// neither the system call nor /dev/urandom gives the bytes.
[[nodiscard]] std::expected<std::string, Error> generateKey();

// Standard Base64 (RFC 4648) with "=" padding.
[[nodiscard]] std::string encodeBase64(std::span<const uint8_t> bytes);
