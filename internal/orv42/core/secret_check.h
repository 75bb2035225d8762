// The secret check: three symbols that tell a person whether they typed the same master secret and
// passphrase as before, without telling anything useful about them (15 bits of a salted hash).
#pragma once

#include <string>
#include <string_view>

namespace orv42::core {

// Three symbols of secretCheckAlphabet from SHA-256(secretCheckLabel || 0x00 || secret || 0x00 ||
// passphrase), the bytes as given (no normalisation, like the pages' proofs).
std::string SecretCheck(std::string_view secret, std::string_view passphrase);

}  // namespace orv42::core
