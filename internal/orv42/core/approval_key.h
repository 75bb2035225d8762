// Approval keys: an Ed25519 key per user identity, derived from the master secret, that signs the
// person's approval of a login. The service keeps only an enrolled identity's public key, so an
// approval it can verify came from someone holding the secret, and nothing secret is stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"

namespace orv42::core {

using ApprovalPublicKey = std::array<std::uint8_t, 32>;
using ApprovalSignature = std::array<std::uint8_t, 64>;

// The seed of the user's approval key: PBKDF2-HMAC-SHA256(secret || passphrase, approvalKeySaltPrefix +
// user + approvalKeySaltSuffix, approvalKeyIterations, 32). The secret and passphrase must already be
// in the form every face derives from (CanonicalSecret, CanonicalPassphrase).
support::Result<crypto::SecureBytes> DeriveApprovalSeed(std::string_view secret, std::string_view passphrase,
                                                        std::string_view user);

// The public key of a seed.
support::Result<ApprovalPublicKey> ApprovalPublicKeyOf(crypto::Bytes seed);

// What an approval signs: approvalSignatureLabel, then the code, the user, the login server's address
// and its ID, one per line (no line end after the last).
std::string ApprovalMessage(std::string_view code, std::string_view user, std::string_view serverAddr,
                            std::string_view serverID);

support::Result<ApprovalSignature> SignApproval(crypto::Bytes seed, std::string_view code, std::string_view user,
                                                std::string_view serverAddr, std::string_view serverID);

// Whether the signature is the key's over exactly this approval.
bool VerifyApproval(const ApprovalPublicKey& publicKey, std::string_view code, std::string_view user,
                    std::string_view serverAddr, std::string_view serverID, crypto::Bytes signature);

// The user identity (as the console shows it) that a base proof gives for a user index: the 9-word
// base mnemonic of the proof, then the identity of that index.
support::Result<std::string> UserIdentityFromBaseProof(crypto::Bytes proof, std::int64_t index);

}  // namespace orv42::core
