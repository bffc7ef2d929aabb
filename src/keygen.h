// SPDX-License-Identifier: MIT
#pragma once

// The key generator: 48 bytes from the kernel's random source, written as 64
// characters of standard Base64.

#include "error.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

// Number of random bytes behind a key: whole groups of three bytes, so the
// Base64 text has no padding.
inline constexpr size_t keyBytes = 48;
static_assert(keyBytes % 3 == 0);

// A new access key: 48 bytes from the kernel's random source, as 64
// characters of standard Base64. Yields the random source's error when
// neither the system call nor /dev/urandom gives the bytes.
[[nodiscard]] std::expected<std::string, Error> generateKey();

// Fills `out` from the kernel's random source, as for a key: the getrandom
// system call (waiting for the pool at early boot), or /dev/urandom where
// that call is missing or refused. Yields the device's error when neither
// gives the bytes.
[[nodiscard]] std::expected<void, Error> fillRandom(std::span<uint8_t> out);

// Standard Base64 (RFC 4648) with "=" padding.
[[nodiscard]] std::string encodeBase64(std::span<const uint8_t> bytes);
