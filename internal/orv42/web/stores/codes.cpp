// The codes of pending logins and set-ups.
#include "internal/orv42/web/stores/codes.h"

#include <array>
#include <cstdint>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

support::Result<std::string> generateAuthCode() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(crypto::RandomBytes(bytes));
  return support::HexEncode(bytes);
}

}  // namespace orv42::web
