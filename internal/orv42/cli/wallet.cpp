// The wallet command: a wallet mnemonic from the wallet proof, shown with the batch display.
#include <string>

#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/terminal/display.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using support::Fail;

// Derives a wallet mnemonic from a typed secret and shows it on the terminal. runWallet settles
// the word count, asks for secret and passphrase, computes the proof for the purpose "wallet",
// decodes it to bytes and lets the scheme of the run turn these into words. The two counts here
// apply when neither the settings nor the prompt give a number. Errors are returned up to
// handleWallet, which ends the process.
inline constexpr std::int64_t kDefaultOwnWalletWords = 27;
inline constexpr std::int64_t kDefaultBIP39WalletWords = 24;

}  // namespace

support::Status runWallet() {
  const settings::RunSettings& rs = settings::Settings();
  const bool ownScheme = runMode() == support::GenerationMode::Orv42;
  printCommandHeader("💰 WALLET MNEMONIC GENERATOR [Mode: " + upperMode() + "]");

  // Serves askInteger as both fallbacks: in the own scheme Enter or "abc" gives 27, while "12
  // words" gives 12. The prompt appears only when the count in the settings is below 1.
  const std::int64_t defaultCount = ownScheme ? kDefaultOwnWalletWords : kDefaultBIP39WalletWords;
  // The count is not checked against the mode's allowed counts here: the derivation refuses what
  // it cannot make.
  const std::int64_t count =
      rs.walletWordCount < 1
          ? askInteger("📏 Word count (default " + std::to_string(defaultCount) + "): ", defaultCount, defaultCount)
          : rs.walletWordCount;

  SecretText secret;
  SecretText passphrase;
  TRY(askSecretAndPassphrase(secret, passphrase));
  // Noted now because the passphrase is wiped before the closing lines, where the reminder depends
  // on it.
  const bool usedPassphrase = !passphrase.empty();

  terminal::WriteRaw("\n");
  terminal::PrintColored("🔐 Deriving wallet proof... ", terminal::ColorGreen);
  support::Result<std::string> proofHex = deriveProofCLI(secret.str(), passphrase.str(), "wallet");
  if (!proofHex) return Fail("❌ Invalid proof: " + proofHex.error().message());
  // From here the hex text is wiped on every return path, including the failures below.
  SecretText proof(std::move(*proofHex));
  auto decoded = support::HexDecodeExplained(proof.str());
  if (!decoded) return Fail("❌ Invalid proof: " + decoded.error());
  crypto::SecureBytes entropy(decoded->begin(), decoded->end());
  // entropy already holds its own copy, so the plain decoding buffer can go before any derivation
  // starts.
  crypto::WipeBytes(*decoded);

  terminal::WriteRaw("\n");
  support::Result<std::string> derived;
  if (ownScheme) {
    terminal::PrintColored("💰 Deriving wallet mnemonic... ", terminal::ColorGreen);
    derived = core::DeriveMnemonicFromEntropy(entropy, count);
  } else {
    terminal::PrintColored("💰 Deriving BIP-39 wallet mnemonic... ", terminal::ColorGreen);
    derived = core::DeriveBIP39MnemonicFromEntropy(entropy, count);
  }
  // A word count that the chosen scheme cannot make also ends up here, since it was not refused
  // earlier.
  if (!derived) return Fail("❌ Failed to derive wallet: " + derived.error().message());
  SecretText mnemonic(std::move(*derived));

  terminal::WriteRaw("\n" + doubleRule() + "\n💰 WALLET MNEMONIC (" + std::to_string(count) + " words)\n" +
                     doubleRule() + "\n\n");
  terminal::PrintColored("⚠️  This mnemonic is for WALLET use ONLY!\n", terminal::ColorRed);
  terminal::PrintColored("⚠️  Do NOT use for identity verification!\n", terminal::ColorRed);
  terminal::WriteRaw("\n");

  // Has to come before the wipes below, which overwrite the text shown here.
  terminal::DisplayMnemonicInteractive(mnemonic.str(), runMode());

  // Everything secret is overwritten before the closing lines say so.
  mnemonic.Wipe();
  crypto::Wipe(std::span<std::uint8_t>(entropy.data(), entropy.size()));
  proof.Wipe();
  passphrase.Wipe();
  secret.Wipe();

  terminal::WriteRaw("\n");
  terminal::PrintColored("✅ Done. Memory zeroed.\n", terminal::ColorGreen);
  terminal::PrintColored("💡 Store this securely for wallet recovery.\n", terminal::ColorCyan);
  if (usedPassphrase) {
    terminal::PrintColored("⚠️  You used a passphrase - you MUST remember it!\n", terminal::ColorRed);
  }
  return {};
}

// The exit happens only after runWallet has returned. std::exit does not run the destructors of
// local objects, so exiting from inside runWallet would leave its SecretText objects unwiped.
void handleWallet(const Args&) { exitOnFailure(runWallet()); }

}  // namespace orv42::cli
