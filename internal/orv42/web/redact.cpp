// Short tags for bearer values in log lines.
#include "internal/orv42/web/redact.h"

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

std::string BearerTag(std::string_view value) {
  const std::array<std::uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(value));
  return "sha256:" + support::HexEncode(std::span<const std::uint8_t>(digest.data(), 6));
}

}  // namespace orv42::web
