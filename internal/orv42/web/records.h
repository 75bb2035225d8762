// Server records shared by the server registration, the set-up poll and the key derivation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv42::web {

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
