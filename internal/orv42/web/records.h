// Server records shared by the server registration, the set-up poll and the key derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/json.h"

namespace orv42::web {

// Byte strings that distinguish absent (null in JSON) from empty ("").
using OptionalBytes = std::optional<std::vector<std::uint8_t>>;

// A byte string as padded Base64, or null: when absent, or (for a plain vector) when empty.
void WriteBytesOrNull(support::JSONObjectWriter& w, std::string_view key, const OptionalBytes& bytes);
void WriteBytesOrNull(support::JSONObjectWriter& w, std::string_view key, const std::vector<std::uint8_t>& bytes);

// The key bundle of a server. The derivation fills every field; the set-up poll's notification
// carries only the public parts (private keys, pepper and master mnemonic stay empty).
struct ServerSetupResult {
  bool Success = false;
  std::string ServerID;
  std::string Fingerprint;
  std::string DeviceName;  // omitted from JSON when empty
  std::vector<std::uint8_t> DilithiumPublic;
  std::vector<std::uint8_t> Ed25519Public;
  std::vector<std::uint8_t> DilithiumPrivate;
  std::vector<std::uint8_t> Ed25519Private;
  std::vector<std::uint8_t> Pepper;
  std::string MasterMnemonic;  // the 32-byte master seed as 64 hex characters
  std::string Error;           // omitted from JSON when empty

  // JSON in field order: byte strings as padded Base64, empty ones as null.
  std::string ToJSON() const;
  // Overwrites the private key material, the pepper and the master seed.
  void WipeSecrets();
};

}  // namespace orv42::web
