// A proof sent as hexadecimal text: its 32 bytes, held in memory that is wiped when it goes, or what
// is wrong with it. Every route that takes a proof decodes it here and answers in its own words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/orv42/crypto/kdf.h"

namespace orv42::web {

struct ProofHex {
  enum class Fault { None, Empty, NotHex, WrongLength };
  Fault fault = Fault::None;
  // For NotHex the decoder's explanation ("odd length hex string", "invalid byte: U+0067 'g'"); for
  // WrongLength "got N, want 32".
  std::string detail{};
  // The 32 bytes when there is no fault.
  crypto::SecureBytes bytes{};

  explicit operator bool() const { return fault == Fault::None; }
};

inline constexpr std::size_t kProofBytes = 32;

ProofHex DecodeProofHex(std::string_view hex);

}  // namespace orv42::web
