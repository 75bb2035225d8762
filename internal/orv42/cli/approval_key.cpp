// The approval-key command: the user identity of an index and its approval key, with the body that
// enrols the key at the web service, derived exactly as the console page derives them.
#include <string>

#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using support::Fail;

}  // namespace

// Takes 0 as "ask" and returns each failure as the finished error line, which handleApprovalKey
// hands to exitOnFailure. The index is settled before the secret is asked for, so a bad one ends
// the flow before anything secret is typed.
support::Status runApprovalKey(std::int64_t index) {
  if (index == 0) {
    // An empty answer gives 1. An answer without an integer gives 0, which lies below
    // kMinUserIndex and is refused by the check that follows.
    index = askInteger("📛 User Identity Index (default 1, range " + std::to_string(kMinUserIndex) + "-" +
                           std::to_string(kMaxUserIndex) + "): ",
                       1, 0);
  }
  // Both ends are allowed: 1 and 999 pass, while 1000 is refused with "(must be 1-999)".
  if (index < kMinUserIndex || index > kMaxUserIndex) {
    return Fail("❌ Invalid user index: " + std::to_string(index) + " (must be " + std::to_string(kMinUserIndex) +
                "-" + std::to_string(kMaxUserIndex) + ")");
  }

  // SecretText overwrites its text when it goes out of scope, so the early returns below need no
  // cleanup of their own.
  SecretText secret;
  SecretText passphrase;
  TRY(askSecretAndPassphrase(secret, passphrase));

  terminal::WriteRaw("\n");
  terminal::PrintColored("🔐 Deriving proof... ", terminal::ColorGreen);
  support::Result<std::string> proofHex = deriveProofCLI(secret.str(), passphrase.str(), "base");
  if (!proofHex) return Fail("❌ Failed to derive the approval key: " + proofHex.error().message());
  // From here the hex proof lives in a SecretText too. It is needed twice: decoded for the
  // identity, and as hex in the enrolment body.
  SecretText proof(std::move(*proofHex));
  std::optional<std::vector<std::uint8_t>> proofBytes = support::HexDecode(proof.str());
  if (!proofBytes) return Fail("❌ Failed to derive the approval key: invalid proof");
  // The decoded bytes arrive in an ordinary vector, so they are copied into SecureBytes first and
  // the vector is wiped right after. The other order would copy wiped bytes.
  crypto::SecureBytes proofSecure(proofBytes->begin(), proofBytes->end());
  crypto::Wipe(*proofBytes);
  support::Result<std::string> user = core::UserIdentityFromBaseProof(proofSecure, index);
  if (!user) return Fail("❌ Failed to derive identity: " + user.error().message());

  terminal::WriteRaw("\n");
  terminal::PrintColored("🔑 Deriving approval key... ", terminal::ColorGreen);
  // The index reaches the seed only through the identity string, so the identity has to be derived
  // first.
  support::Result<crypto::SecureBytes> seed = core::DeriveApprovalSeed(secret.str(), passphrase.str(), *user);
  if (!seed) return Fail("❌ Failed to derive the approval key: " + seed.error().message());
  support::Result<core::ApprovalPublicKey> key = core::ApprovalPublicKeyOf(*seed);
  if (!key) return Fail("❌ Failed to derive the approval key: " + key.error().message());
  const std::string keyHex = support::HexEncode(*key);

  // The body carries the proof in an ordinary string, which is why it is wiped by hand below,
  // after its last use.
  std::string body = support::JSONObjectWriter()
                         .String("proof", proof.str())
                         .Int("index", index)
                         .String("approval_key", keyHex)
                         .Finish();
  terminal::WriteRaw("\n\n" + doubleRule() + "\n");
  terminal::PrintColored("✅ YOUR APPROVAL KEY", terminal::ColorGreen);
  terminal::WriteRaw("\n" + doubleRule() + "\n\n");
  terminal::WriteRaw("   🆔 User Identity:  " + *user + "\n");
  terminal::WriteRaw("   🔑 Approval Key:   " + keyHex + "\n\n");
  terminal::PrintColored("Enrolment body for POST /api/identity/approval-key (with the access token):\n",
                         terminal::ColorCyan);
  terminal::WriteRaw(body + "\n\n");
  crypto::WipeString(body);
  terminal::PrintColored("⚠️  The proof in this body stands for your identities: send it only to your own service.\n",
                         terminal::ColorRed);
  terminal::PrintColored("💡 The approval key is deterministic — same secret = same key, in every browser\n",
                         terminal::ColorCyan);
  terminal::WriteRaw("\n");
  return {};
}

// A userIndex of 0 in the settings makes the flow ask for the index.
void handleApprovalKey(const Args&) {
  printCommandHeader("🔑 APPROVAL KEY [Mode: " + upperMode() + "]");
  exitOnFailure(runApprovalKey(settings::Settings().userIndex));
}

}  // namespace orv42::cli
