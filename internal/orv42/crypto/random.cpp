// Bytes from the system's cryptographically secure random source.
#include "internal/orv42/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace orv42::crypto {

// Fills the buffer through OpenSSL's RAND_bytes, which takes an int length, so a size above
// INT_MAX is refused before the cast could change it; a generator failure returns OpenSSL's error
// text.
support::Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return support::Fail("random request too large");
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return support::Fail(std::string("random source failed: ") + buf);
  }
  return {};
}

}  // namespace orv42::crypto
