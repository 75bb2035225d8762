// Message digests over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orv42::crypto {

using Sha3_512Digest = std::array<std::uint8_t, 64>;

// SHA3-512 of the bytes. OpenSSL failures here mean a broken library build, so they abort.
Sha3_512Digest Sha3_512(std::span<const std::uint8_t> data);
Sha3_512Digest Sha3_512(std::string_view data);

}  // namespace orv42::crypto
