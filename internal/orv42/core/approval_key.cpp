// Approval keys: derivation, the signed text, signing and verification.
#include "internal/orv42/core/approval_key.h"

#include <vector>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/crypto/ed25519.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"

namespace orv42::core {

// Derives a signing key for a user from the secret and passphrase, and signs and checks login
// approvals with it. The user is part of the PBKDF2 salt, so the same secret gives each user a
// different seed. Signing needs that seed, checking only the public key made from it. Both sides
// build their text with ApprovalMessage, so a change there makes signatures over the former text
// fail. UserIdentityFromBaseProof stands apart and goes from a base proof to an identity.
support::Result<crypto::SecureBytes> DeriveApprovalSeed(std::string_view secret, std::string_view passphrase,
                                                        std::string_view user) {
  std::string password;
  // With the full size reserved, the appends do not reallocate; a reallocation would leave a copy
  // of the secret in freed memory that the wipe below cannot reach.
  password.reserve(secret.size() + passphrase.size());
  password.append(secret).append(passphrase);
  std::string salt;
  salt.append(approvalKeySaltPrefix).append(user).append(approvalKeySaltSuffix);
  support::Result<crypto::SecureBytes> seed = crypto::PBKDF2(crypto::Digest::Sha256, crypto::AsBytes(password),
                                                             crypto::AsBytes(salt), approvalKeyIterations, 32);
  crypto::WipeString(password);
  return seed;
}

support::Result<ApprovalPublicKey> ApprovalPublicKeyOf(crypto::Bytes seed) {
  TRY_ASSIGN(crypto::Ed25519KeyPair pair, crypto::Ed25519FromSeed(seed));
  // The key pair comes with its private half, which is not needed here and is overwritten before
  // the public one is returned.
  crypto::Wipe(std::span<std::uint8_t>(pair.privateKey));
  return pair.publicKey;
}

std::string ApprovalMessage(std::string_view code, std::string_view user, std::string_view serverAddr,
                            std::string_view serverID) {
  std::string text;
  // The 3 stands for the line ends after code, user and address.
  text.reserve(approvalSignatureLabel.size() + code.size() + user.size() + serverAddr.size() + serverID.size() + 3);
  // The label gets no line end of its own here. Code "7", user "ann", address "h" and ID "s" give
  // the label followed by "7\nann\nh\ns".
  text.append(approvalSignatureLabel).append(code).append("\n");
  text.append(user).append("\n").append(serverAddr).append("\n").append(serverID);
  return text;
}

support::Result<ApprovalSignature> SignApproval(crypto::Bytes seed, std::string_view code, std::string_view user,
                                                std::string_view serverAddr, std::string_view serverID) {
  const std::string message = ApprovalMessage(code, user, serverAddr, serverID);
  return crypto::Ed25519Sign(seed, crypto::AsBytes(message));
}

bool VerifyApproval(const ApprovalPublicKey& publicKey, std::string_view code, std::string_view user,
                    std::string_view serverAddr, std::string_view serverID, crypto::Bytes signature) {
  const std::string message = ApprovalMessage(code, user, serverAddr, serverID);
  return crypto::Ed25519Verify(publicKey, crypto::AsBytes(message), signature);
}

support::Result<std::string> UserIdentityFromBaseProof(crypto::Bytes proof, std::int64_t index) {
  // Nine words, as in getBaseMnemonicFromProof, so both start from the same base mnemonic for the
  // same proof.
  TRY_ASSIGN(std::string mnemonic, DeriveMnemonicFromEntropy(proof, 9));
  std::vector<std::string> words;
  for (std::string_view w : crypto::SplitFields(mnemonic)) words.emplace_back(w);
  crypto::WipeString(mnemonic);
  support::Result<DUVOIdentity> identity = DeriveIdentityFromMnemonic(words, index, support::GenerationMode::Orv42);
  // Runs before the error check, so the words are overwritten even when no identity could be
  // derived.
  for (std::string& w : words) crypto::WipeString(w);
  if (!identity) return std::unexpected(std::move(identity).error());
  return identity->UserIdentity;
}

}  // namespace orv42::core
