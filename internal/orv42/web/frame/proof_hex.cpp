// Proofs sent as hexadecimal text.
#include "internal/orv42/web/frame/proof_hex.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

// Turns hexadecimal text into a 32-byte proof or a named fault, filling bytes only once the
// decoded length is right: "abcd" decodes to two bytes and gives WrongLength with "got 2, want
// 32".
ProofHex DecodeProofHex(std::string_view hex) {
  ProofHex out;
  if (hex.empty()) {
    out.fault = ProofHex::Fault::Empty;
    return out;
  }
  std::expected<std::vector<std::uint8_t>, std::string> decoded = support::HexDecodeExplained(hex);
  if (!decoded) {
    out.fault = ProofHex::Fault::NotHex;
    out.detail = decoded.error();
    return out;
  }
  if (decoded->size() != kProofBytes) {
    out.fault = ProofHex::Fault::WrongLength;
    out.detail = "got " + std::to_string(decoded->size()) + ", want " + std::to_string(kProofBytes);
  } else {
    out.bytes.assign(decoded->begin(), decoded->end());
  }
  // The decoder's plain vector is wiped whether or not the length was right; out.bytes has its own
  // copy.
  crypto::WipeBytes(*decoded);
  return out;
}

}  // namespace orv42::web
