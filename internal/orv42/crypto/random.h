// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/orv42/support/error.h"

namespace orv42::crypto {

// Fills out with random bytes; an error when the source fails.
support::Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace orv42::crypto
