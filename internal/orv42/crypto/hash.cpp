// Message digests over OpenSSL's EVP interface.
#include "internal/orv42/crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace orv42::crypto {

// Hashes the input in one call with OpenSSL's SHA3-512 and aborts on failure or on a length other
// than 64; the text overload hands its bytes to the span one.
Sha3_512Digest Sha3_512(std::span<const std::uint8_t> data) {
  Sha3_512Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_512(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

Sha3_512Digest Sha3_512(std::string_view data) {
  return Sha3_512(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace orv42::crypto
