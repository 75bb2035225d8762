// The secret check shown while a secret is typed.
#include "internal/orv42/core/secret_check.h"

#include "internal/orv42/core/labels.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/crypto/wipe.h"

namespace orv42::core {

// Hashes a label, the secret and the passphrase, and shows the top 15 bits as three symbols of
// five bits each.
std::string SecretCheck(std::string_view secret, std::string_view passphrase) {
  crypto::SecureBytes input;
  input.reserve(secretCheckLabel.size() + secret.size() + passphrase.size() + 2);
  input.insert(input.end(), secretCheckLabel.begin(), secretCheckLabel.end());
  input.push_back(0);
  input.insert(input.end(), secret.begin(), secret.end());
  // The zero byte marks the boundary, so "ab" with "c" and "a" with "bc" hash differently.
  input.push_back(0);
  input.insert(input.end(), passphrase.begin(), passphrase.end());
  std::array<std::uint8_t, 32> digest = crypto::Sha256(input);
  // Digest bytes 0xAB and 0xCD give 21888 + 102 = 21990, hence alphabet positions 21, 15 and 6.
  const unsigned v = (static_cast<unsigned>(digest[0]) << 7) | (static_cast<unsigned>(digest[1]) >> 1);
  crypto::Wipe(std::span<std::uint8_t>(digest));
  return {secretCheckAlphabet[(v >> 10) & 31], secretCheckAlphabet[(v >> 5) & 31], secretCheckAlphabet[v & 31]};
}

}  // namespace orv42::core
