// Server key material derived from a registration proof and a device ID: server ID, device name
// and fingerprint, Dilithium5 and Ed25519 key pairs, a pepper and a master seed.
#include "internal/orv42/core/server_keys.h"

#include <chrono>
#include <cstdio>

#include "internal/orv42/core/proof.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/dilithium5.h"
#include "internal/orv42/crypto/ed25519.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/core/server_labels.h"

namespace orv42::core {

using crypto::SecureBytes;
using support::Result;

namespace {

// Rebuilds a server's identity and keys from a proof and a device ID, with nothing stored.
// DeriveServerIdentityFromProof computes the server ID and names, then hands that ID to
// deriveServerKeysFromProof, which expands the proof once per secret through material, and finally
// copies the public keys back into the identity. The result holds private keys, so its owner has
// to call WipeSecrets when done with them.
std::string sevenDigits(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(v));
  return buf;
}

// The salt tells the kinds of key material apart and the info tells the devices apart, so two
// calls must not share both. The failure text is added to the error so that a caller can see which
// step stopped.
Result<SecureBytes> material(crypto::Bytes proof, std::string_view salt, const std::string& info, std::size_t len,
                             std::string_view failure) {
  Result<SecureBytes> out = crypto::HKDF(crypto::Digest::Sha3_256, proof, crypto::AsBytes(salt), crypto::AsBytes(info), len);
  if (!out) return std::unexpected(std::move(out).error().Wrap(failure));
  return out;
}

}  // namespace

// Private keys, pepper and master seed are written out whenever they are present, so the returned
// text is as secret as the object itself.
std::string ServerSetupResult::ToJSON() const {
  support::JSONObjectWriter w;
  w.Bool("success", Success).String("server_id", ServerID).String("fingerprint", Fingerprint);
  if (!DeviceName.empty()) w.String("device_name", DeviceName);
  w.BytesOrNull("dilithium_public", DilithiumPublic);
  w.BytesOrNull("ed25519_public", Ed25519Public);
  w.BytesOrNull("dilithium_private", DilithiumPrivate);
  w.BytesOrNull("ed25519_private", Ed25519Private);
  w.BytesOrNull("pepper", Pepper);
  w.String("master_mnemonic", MasterMnemonic);
  if (!Error.empty()) w.String("error", Error);
  return w.Finish();
}

// The server ID, names and public keys stay as they are, so the object still describes the server
// afterwards.
void ServerSetupResult::WipeSecrets() {
  crypto::WipeBytes(DilithiumPrivate);
  crypto::WipeBytes(Ed25519Private);
  crypto::WipeBytes(Pepper);
  crypto::WipeString(MasterMnemonic);
}


// Does not check the proof's length; DeriveServerIdentityFromProof does so before calling. The 16
// hash bytes kept give an ID of 32 hex characters.
std::string deriveServerIDFromProof(crypto::Bytes proof, std::int64_t deviceID) {
  SecureBytes input(proof.begin(), proof.end());
  input.insert(input.end(), serverIDDerivationLabel.begin(), serverIDDerivationLabel.end());
  // Plain decimal without padding, unlike the info of the keys: device 42 adds "42" here, not
  // "0000042". Either form is part of the derived values and has to stay as it is.
  const std::string id = std::to_string(deviceID);
  input.insert(input.end(), id.begin(), id.end());
  const std::array<std::uint8_t, 32> h = crypto::Sha3_256(input);
  return support::HexEncode(std::span(h.data(), 16));
}

Result<ServerSetupResult> deriveServerKeysFromProof(crypto::Bytes proof, std::string_view serverID,
                                                    std::int64_t deviceID) {
  if (proof.size() != 32) return support::Fail("proof must be 32 bytes", support::ErrorKind::InvalidInput);
  // The name functions below do not report a missing list as an error but return placeholders such
  // as "wordlist-not-loaded", which would end up in the result as if they were names.
  TRY_WRAP(core::EnsureWordlistLoaded(), "failed to load wordlist: ");

  ServerSetupResult result;
  result.Success = true;
  result.ServerID = std::string(serverID);
  result.Fingerprint = core::DeriveDeviceFingerprintFromProof(proof, deviceID);
  result.DeviceName = core::DeriveDeviceNameFromProof(proof, deviceID);
  // Device 42 becomes "0000042". Seven is a minimum width, so 12345678 keeps its eight digits and
  // stays distinct.
  const std::string info = sevenDigits(deviceID);

  TRY_ASSIGN(SecureBytes dilithiumPrivate, material(proof, dilithiumDerivationSalt, info,
                                                    crypto::dilithium5::kPrivateKeyBytes,
                                                    "failed to derive Dilithium private key: "));
  // The public half is computed from the private bytes, not expanded separately, so the two belong
  // together.
  Result<crypto::dilithium5::PublicKey> dilithiumPublic = crypto::dilithium5::PublicKeyFromPrivateKey(dilithiumPrivate);
  if (!dilithiumPublic) {
    return std::unexpected(std::move(dilithiumPublic).error().Wrap("failed to unmarshal Dilithium private key: "));
  }
  result.DilithiumPrivate.assign(dilithiumPrivate.begin(), dilithiumPrivate.end());
  result.DilithiumPublic.assign(dilithiumPublic->begin(), dilithiumPublic->end());

  TRY_ASSIGN(SecureBytes seed, material(proof, ed25519DerivationSalt, info, 32, "failed to derive Ed25519 seed: "));
  TRY_ASSIGN(crypto::Ed25519KeyPair ed, crypto::Ed25519FromSeed(seed));
  result.Ed25519Public.assign(ed.publicKey.begin(), ed.publicKey.end());
  result.Ed25519Private.assign(ed.privateKey.begin(), ed.privateKey.end());
  // The result has its own copy by now, so the one in the local key pair is overwritten.
  crypto::Wipe(ed.privateKey);

  TRY_ASSIGN(SecureBytes pepper, material(proof, pepperDerivationSalt, info, 32, "failed to derive pepper: "));
  result.Pepper.assign(pepper.begin(), pepper.end());
  TRY_ASSIGN(SecureBytes masterSeed, material(proof, mnemonicDerivationSalt, info, 32, "failed to derive mnemonic seed: "));
  // Despite the field's name this is hex, not words: 32 bytes become 64 characters.
  result.MasterMnemonic = support::HexEncode(masterSeed);

  support::LogLine("🔍 Derived server authentication material for device " + info);
  support::LogLine("   Auth Fingerprint: " + result.Fingerprint + " (for this session only)");
  support::LogLine("   Auth Device Name: " + result.DeviceName + " (for this session only)");
  return result;
}

Result<ServerIdentityFromProof> DeriveServerIdentityFromProof(crypto::Bytes proof, std::int64_t deviceID,
                                                              std::int64_t version) {
  // Checked here as well as in deriveServerKeysFromProof, because the server ID and names are
  // derived and logged before that call.
  if (proof.size() != 32) return support::Fail("proof must be 32 bytes", support::ErrorKind::InvalidInput);
  TRY_WRAP(core::EnsureWordlistLoaded(), "failed to load wordlist: ");
  ServerIdentityFromProof out;
  Identity& id = out.identity;
  id.Type = "server";
  id.Index = deviceID;
  id.DeviceID = deviceID;
  id.Version = version;
  id.ServerID = deriveServerIDFromProof(proof, deviceID);
  id.Fingerprint = core::DeriveDeviceFingerprintFromProof(proof, deviceID);
  id.DeviceName = core::DeriveDeviceNameFromProof(proof, deviceID);
  support::LogLine("🔍 Derived server identity from proof:");
  support::LogLine("   Device ID: " + sevenDigits(deviceID));
  support::LogLine("   Server ID: " + id.ServerID);
  support::LogLine("   Fingerprint: " + id.Fingerprint);
  support::LogLine("   Device Name: " + id.DeviceName);
  // Passing the ID in keeps the bundle and the identity on the same one. The bundle derives its
  // names again, and equal inputs give equal names. The public keys can be copied only after this
  // step.
  TRY_ASSIGN(out.keys, deriveServerKeysFromProof(proof, id.ServerID, deviceID));
  id.DilithiumPublicKey = out.keys.DilithiumPublic;
  id.Ed25519PublicKey = out.keys.Ed25519Public;
  // Seconds since the Unix epoch, read from the clock, so this value differs between runs with the
  // same arguments.
  id.CreatedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return out;
}

}  // namespace orv42::core
