// Server records shared by the server registration, the set-up poll and the key derivation.
#include "internal/orv42/web/records.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/json.h"

namespace orv42::web {

void WriteBytesOrNull(support::JSONObjectWriter& w, std::string_view key, const OptionalBytes& bytes) {
  if (!bytes) {
    w.Null(key);
  } else {
    w.Bytes(key, *bytes);
  }
}

// ServerSetupResult keeps plain vectors, so ToJSON gets this overload: an empty vector becomes
// null, where an OptionalBytes holding one would be written as bytes.
void WriteBytesOrNull(support::JSONObjectWriter& w, std::string_view key, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) {
    w.Null(key);
  } else {
    w.Bytes(key, bytes);
  }
}

// The call order fixes the key order. In a public-only bundle the private keys and pepper come out
// as null, but master_mnemonic as an empty string.
std::string ServerSetupResult::ToJSON() const {
  support::JSONObjectWriter w;
  w.Bool("success", Success).String("server_id", ServerID).String("fingerprint", Fingerprint);
  if (!DeviceName.empty()) w.String("device_name", DeviceName);
  WriteBytesOrNull(w, "dilithium_public", DilithiumPublic);
  WriteBytesOrNull(w, "ed25519_public", Ed25519Public);
  WriteBytesOrNull(w, "dilithium_private", DilithiumPrivate);
  WriteBytesOrNull(w, "ed25519_private", Ed25519Private);
  WriteBytesOrNull(w, "pepper", Pepper);
  w.String("master_mnemonic", MasterMnemonic);
  if (!Error.empty()) w.String("error", Error);
  return w.Finish();
}

// Run it after ToJSON, which reads these fields; a string that ToJSON returned holds its own copy
// and is not touched here.
void ServerSetupResult::WipeSecrets() {
  crypto::WipeBytes(DilithiumPrivate);
  crypto::WipeBytes(Ed25519Private);
  crypto::WipeBytes(Pepper);
  crypto::WipeString(MasterMnemonic);
}

}  // namespace orv42::web
