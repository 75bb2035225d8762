// The purpose proof of the command line, computed exactly as the console page computes it.
#include "internal/orv42/cli/proof.h"

#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/hex.h"

namespace orv42::cli {

// Stretches the secret and passphrase with PBKDF2 into a hex proof for one purpose, and turns such
// a hex text into the base mnemonic. The purpose is part of the salt, so one secret gives a
// different proof for each purpose. Failures come back as a Result, and the returned hex is a
// plain string that the caller has to wipe.
support::Result<std::string> deriveProofCLI(std::string_view secret, std::string_view passphrase,
                                            std::string_view purpose) {
  std::string password;
  password.append(secret).append(passphrase);
  std::string salt;
  salt.append(core::proofSaltPrefix).append(purpose).append(core::proofSaltSuffix);
  support::Result<crypto::SecureBytes> proof = crypto::PBKDF2(crypto::Digest::Sha256, crypto::AsBytes(password),
                                                              crypto::AsBytes(salt), kPurposeProofIterations, 32);
  // Wiped before the result is looked at, so the joined secret is overwritten on failure as well.
  crypto::WipeString(password);
  if (!proof) return std::unexpected(std::move(proof).error());
  return support::HexEncode(*proof);
}

support::Result<std::string> getBaseMnemonicFromProof(std::string_view proofHex) {
  auto decoded = support::HexDecodeExplained(proofHex);
  if (!decoded) return support::Fail("invalid proof hex: " + decoded.error(), support::ErrorKind::InvalidInput);
  crypto::SecureBytes proof(decoded->begin(), decoded->end());
  // The bytes were copied into proof just above; the plain decoding buffer is overwritten before
  // the derivation can fail and return.
  crypto::Wipe(*decoded);
  support::Result<std::string> mnemonic = core::DeriveMnemonicFromEntropy(proof, 9);
  if (!mnemonic) return std::unexpected(std::move(mnemonic).error().Wrap("failed to derive mnemonic: "));
  return mnemonic;
}

}  // namespace orv42::cli
