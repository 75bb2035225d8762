// Blake2b and the variable-length hash H' built on it: the hashing around the own Argon2id's blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace orv42::crypto::argon2_internal {

// Argon2 feeds every length and parameter to its hashes as a 32-bit little-endian word.
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Unkeyed Blake2b (RFC 7693) of data into out; out.size() (1 to 64) is the digest length.
void Blake2b(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// Unkeyed Blake2b of the concatenated parts into out (1 to 64 bytes), without joining them first.
void Blake2bOfParts(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);

// H', Argon2's hash of any output length, of the concatenated parts into out: Blake2b of the length and
// the parts when out fits one digest, otherwise a chain of 64-byte digests of which each contributes its
// first half, and a last digest of whatever length remains. out must not be empty.
void Blake2bLong(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);

}  // namespace orv42::crypto::argon2_internal
