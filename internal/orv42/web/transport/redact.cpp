// Short tags for bearer values in log lines.
#include "internal/orv42/web/transport/redact.h"

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

std::string BearerTag(std::string_view value) {
  const std::array<std::uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(value));
  std::string tag = "sha256:";
  tag.append(support::HexEncode(std::span<const std::uint8_t>(digest.data(), 6)));
  return tag;
}

}  // namespace orv42::web
