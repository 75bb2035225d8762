// Fixed derivation labels. Every mnemonic, name, fingerprint, proof and pepper depends on these
// exact bytes: they are frozen and must never change. The page scripts carry copies of the proof
// salt parts, and the golden vectors in tests/data pin all of them.
#pragma once

#include <string_view>

namespace orv42::core {

// Own-scheme mnemonics.
inline constexpr std::string_view deterministicSaltLabel = "ORV42-DETERMINISTIC-SALT2";
inline constexpr std::string_view saltDerivationInfo = "orv42-salt-derivation";
inline constexpr std::string_view wordDerivationInfo = "orv42-word-derivation";
inline constexpr std::string_view baseIdentityContext = "ORV42-BASE-IDENTITY";
inline constexpr std::string_view identityContextPrefix = "ORV42-IDENTITY-";
inline constexpr std::string_view walletContextPrefix = "ORV42-WALLET-";

// Identity tags: prefix, index, "-", version.
inline constexpr std::string_view userTagPrefix = "user-";
inline constexpr std::string_view identityFingerprintSaltPrefix = "fingerprint-";
inline constexpr std::string_view identityFingerprintTagPrefix = "fp-";
inline constexpr std::string_view deviceNameTagPrefix = "device-name-";
inline constexpr std::string_view deviceFingerprintTagPrefix = "device-fp-";

// Purpose proofs: salt = proofSaltPrefix + purpose + proofSaltSuffix.
inline constexpr std::string_view proofSaltPrefix = "orv42-";
inline constexpr std::string_view proofSaltSuffix = "-v2";

// Login-approval proofs of the verification page: salt = approvalProofSaltPrefix + ":" + user name +
// ":" + authentication code + ":" + approvalProofSaltVersion. Only the page derives these proofs (the
// service checks a proof's form, not its value); anything that ever verifies one needs these bytes.
inline constexpr std::string_view approvalProofSaltPrefix = "ORVAPP";
inline constexpr std::string_view approvalProofSaltVersion = "v1";

// Approval keys (Ed25519) that sign login approvals: seed = PBKDF2-HMAC-SHA256(secret || passphrase,
// approvalKeySaltPrefix + user identity + approvalKeySaltSuffix, approvalKeyIterations, 32 bytes).
// The service keeps only the public key of an enrolled identity; the console, the verification page
// and the command line derive the same key from the secret, so these bytes fix every enrolled key.
inline constexpr std::string_view approvalKeySaltPrefix = "ORVKEY:";
inline constexpr std::string_view approvalKeySaltSuffix = ":v1";
inline constexpr unsigned approvalKeyIterations = 600000;
// What an approval key signs: approvalSignatureLabel + code + "\n" + user + "\n" + login server
// address + "\n" + login server ID, as UTF-8.
inline constexpr std::string_view approvalSignatureLabel = "ORVAPP-SIG:v1\n";

// The secret check the pages show while a secret is typed: three symbols of secretCheckAlphabet from
// the first 15 bits of SHA-256(secretCheckLabel || 0x00 || secret || 0x00 || passphrase), raw UTF-8 as
// typed. It only tells a person whether they typed the same thing as before; people compare it
// across sessions, so it is frozen like the derivations.
inline constexpr std::string_view secretCheckLabel = "orv42-secret-check-v1";
inline constexpr std::string_view secretCheckAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Registration proofs of the registration page (PBKDF2-HMAC-SHA256, 600000 iterations, 64 bytes; the
// first 32 are the proof): salt = registrationProofSaltPrefix + upper-case identity type + ":" +
// identifier + ":" + setup code + ":" + formatted index (7 digits for servers, 3 for users) + ":" +
// registrationProofSaltVersion. The service derives a server's keys from this proof, so these bytes
// fix every registered server's keys.
inline constexpr std::string_view registrationProofSaltPrefix = "ORVREG-";
inline constexpr std::string_view registrationProofSaltVersion = "v1";

// The older registration script's salt (served, loaded by no page): per-type word + infix + formatted
// index + suffix; neither the code nor the identifier takes part.
inline constexpr std::string_view legacyProofSaltServerWord = "server";
inline constexpr std::string_view legacyProofSaltUserWord = "user";
inline constexpr std::string_view legacyProofSaltInfix = "-ORVLG-";
inline constexpr std::string_view legacyProofSaltSuffix = "v1";

// Identity parts from a proof (HKDF-SHA3-256 info texts).
inline constexpr std::string_view userNameProofInfo = "orv42-user-name";
inline constexpr std::string_view userFingerprintProofInfo = "orv42-user-fingerprint";
inline constexpr std::string_view deviceNameProofInfo = "orv42-device-name";
inline constexpr std::string_view deviceFingerprintProofInfo = "orv42-device-fingerprint";

// Pepper and knock words.
inline constexpr std::string_view pepperDerivationLabel = "ORV42-PEPPER-DERIVATION-V2";
inline constexpr std::string_view pepperSaltInfo = "orv42-pepper-salt-derivation-v2";
inline constexpr std::string_view knockSaltSuffix = "-knock-words-2";
inline constexpr std::string_view knockDerivationInfo = "knock-derivation";

}  // namespace orv42::core
