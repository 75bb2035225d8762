// Fixed labels of the server key derivation. A server set up again from the same secret must get
// the same keys, so these bytes are frozen and must never change.
#pragma once

#include <string_view>

namespace orv42::core {

inline constexpr std::string_view serverIDDerivationLabel = "server-id-derivation";
inline constexpr std::string_view dilithiumDerivationSalt = "dilithium-derivation";
inline constexpr std::string_view ed25519DerivationSalt = "ed25519-derivation";
inline constexpr std::string_view pepperDerivationSalt = "pepper-derivation";
inline constexpr std::string_view mnemonicDerivationSalt = "mnemonic-derivation";

}  // namespace orv42::core
