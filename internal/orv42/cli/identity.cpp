// The identity commands: user and device identities from the base proof of the master secret, and
// the approval key of a user identity.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using support::Fail;

// Zero-padded decimal, as "%0*lld".
std::string padded(std::int64_t value, int width) {
  // 32 bytes hold any 64-bit number (at most 20 characters with its sign) at the widths used here,
  // 3 and 7. The width is a minimum: 7 at width 3 gives "007", while 1234 stays "1234".
  char buf[32];
  // The cast makes the argument match %lld on platforms where std::int64_t is long.
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  return buf;
}

// What tells the user flow from the device flow.
struct IdentityKind {
  // The text fields are views, so they must point at text that outlives the struct; both kinds
  // below use string literals.
  std::string_view promptLabel;  // before "(default %d, range %d-%d): "
  std::int64_t defaultIndex;
  std::int64_t minIndex;
  std::int64_t maxIndex;
  std::string_view invalidIndex;  // before "%d (must be %d-%d)"
  std::string_view progress;      // before the padded index and " from mnemonic... "
  // The number of digits in maxIndex, so that each index in the range is padded to the same
  // length.
  int indexWidth;
  std::string_view failure;  // before the engine's message
  // Called by runIdentityFlow once the identity has been derived; the approval key flow prints its
  // own block and leaves it unused.
  void (*display)(const core::DUVOIdentity&);
};

// The fields are filled by position, so a change in the order of IdentityKind must be made here
// and in kDevice as well.
const IdentityKind kUser{"📛 User Identity Index",
                         1,
                         kMinUserIndex,
                         kMaxUserIndex,
                         "❌ Invalid user index: ",
                         "👤 Deriving User Identity #",
                         3,
                         "❌ Failed to derive identity: ",
                         displayUserIdentity};
// The default is the lowest device ID, 1000, so an empty answer always passes the range check.
const IdentityKind kDevice{"📟 Device ID",
                           kMinDeviceID,
                           kMinDeviceID,
                           kMaxDeviceID,
                           "❌ Invalid device ID: ",
                           "📱 Deriving Device Identity #",
                           7,
                           "❌ Failed to derive device identity: ",
                           displayDeviceIdentity};

// For kUser this gives "📛 User Identity Index (default 1, range 1-999): ".
std::string indexPrompt(const IdentityKind& kind) {
  return std::string(kind.promptLabel) + " (default " + std::to_string(kind.defaultIndex) + ", range " +
         std::to_string(kind.minIndex) + "-" + std::to_string(kind.maxIndex) + "): ";
}

// The index prompt of the identity commands and flows: an empty answer gives the default, an
// answer without an integer gives 0, which the range check then refuses.
std::int64_t askIndex(const IdentityKind& kind) { return askInteger(indexPrompt(kind), kind.defaultIndex, 0); }

// The steps every identity command shares: the index (asked for when 0) and its range, the secret
// and passphrase, the base proof and the identity of the index. The secret, passphrase and proof are
// left with the caller (overwritten as they go out of scope there).
support::Result<core::DUVOIdentity> deriveIdentity(const IdentityKind& kind, std::int64_t index, SecretText& secret,
                                                   SecretText& passphrase, SecretText& proof) {
  // An index given by the caller skips the prompt but not the range check, since handleGenerate
  // passes on any number above 0.
  if (index == 0) index = askIndex(kind);
  if (index < kind.minIndex || index > kind.maxIndex) {
    return Fail(std::string(kind.invalidIndex) + std::to_string(index) + " (must be " + std::to_string(kind.minIndex) +
                "-" + std::to_string(kind.maxIndex) + ")");
  }
  // Comes after the range check, so nobody types a secret for an index that would be refused.
  TRY(askSecretAndPassphrase(secret, passphrase));

  terminal::WriteRaw("\n");
  terminal::PrintColored("🔐 Deriving proof... ", terminal::ColorGreen);
  support::Result<std::string> proofHex = deriveProofCLI(secret.str(), passphrase.str(), "base");
  if (!proofHex) return Fail("❌ Failed to derive mnemonic: proof derivation failed: " + proofHex.error().message());
  // The proof goes into the caller's object because runApprovalKey still needs it for the
  // enrolment body; runIdentityFlow just lets it be overwritten.
  proof.Assign(std::move(*proofHex));
  terminal::WriteRaw("\n");

  terminal::PrintColored("📝 Deriving base mnemonic from proof... ", terminal::ColorGreen);
  support::Result<std::string> derived = getBaseMnemonicFromProof(proof.str());
  if (!derived) return Fail("❌ Failed to derive mnemonic: " + derived.error().message());
  // Covers the mnemonic as one text; the separate words copied from it below need their own
  // wiping.
  SecretText mnemonic(std::move(*derived));

  std::vector<std::string> words;
  for (std::string_view word : crypto::SplitFields(mnemonic.str())) words.emplace_back(word);
  // The words are ordinary strings that together spell the mnemonic, so this must run on each way
  // out once they are filled: the wrong word count and the return after the derivation.
  auto wipeWords = [&words] {
    for (std::string& word : words) crypto::WipeString(word);
  };
  // The base mnemonic has exactly nine words. Any other count ends the flow here, before the
  // engine sees it, with the count in the message, such as "❌ Invalid mnemonic length: 8".
  if (words.size() != 9) {
    wipeWords();
    return Fail("❌ Invalid mnemonic length: " + std::to_string(words.size()));
  }

  terminal::WriteRaw("\n");
  // For user 7 this prints "👤 Deriving User Identity #007 from mnemonic... ".
  terminal::PrintColored(std::string(kind.progress) + padded(index, kind.indexWidth) + " from mnemonic... ",
                         terminal::ColorGreen);
  support::Result<core::DUVOIdentity> identity = core::DeriveIdentityFromMnemonic(words, index, runMode());
  // Wiped before the result is looked at, so success and failure are both covered by one call.
  wipeWords();
  if (!identity) return Fail(std::string(kind.failure) + identity.error().message());
  return identity;
}

// The secret, passphrase and proof are held here only because deriveIdentity fills its caller's
// objects. The display needs the identity alone, and a failure returns before anything of the
// block is printed.
support::Status runIdentityFlow(const IdentityKind& kind, std::int64_t index) {
  SecretText secret, passphrase, proof;
  TRY_ASSIGN(core::DUVOIdentity identity, deriveIdentity(kind, index, secret, passphrase, proof));
  kind.display(identity);
  return {};
}

// The parts both identity blocks share, around their own lines.
void displayIdentity(std::string_view heading, const std::string& indexLine, const std::string& details,
                     std::string_view sharingNote, const std::string& determinismNote) {
  // The heading gets its line end here, while indexLine, details and both notes must bring their
  // own.
  terminal::WriteRaw("\n" + doubleRule() + "\n");
  terminal::PrintColored(heading, terminal::ColorGreen);
  terminal::WriteRaw("\n" + doubleRule() + "\n\n");
  terminal::WriteRaw(indexLine);
  terminal::WriteRaw("   " + terminal::Paint("Mode:", terminal::ColorCyan) + "  " + terminal::modeTag(runMode()) +
                     "\n");
  terminal::WriteRaw("\n" + details);
  terminal::WriteRaw("\n" + doubleRule() + "\n\n");
  terminal::PrintColored(sharingNote, terminal::ColorCyan);
  terminal::PrintColored("⚠️  NEVER share your Master Secret or Passphrase!\n", terminal::ColorRed);
  terminal::PrintColored(determinismNote, terminal::ColorCyan);
  terminal::WriteRaw("\n");
}

// An unreadable answer to the prompt here gives 0, which the flow takes as "ask" again. Typing
// "abc" twice therefore shows the prompt twice and then ends with the range error. An answer out
// of range, such as 1000 for a user, is refused at once.
void handleEntryCommand(std::string_view title, const IdentityKind& kind, std::int64_t index) {
  printCommandHeader(std::string(title) + " [Mode: " + upperMode() + "]");
  if (index == 0) index = askIndex(kind);
  exitOnFailure(runIdentityFlow(kind, index));
}

}  // namespace

// The padded index appears in the index line and in the closing note, so user 7 reads "#007" in
// both.
void displayUserIdentity(const core::DUVOIdentity& identity) {
  const std::string index = padded(identity.IdentityIndex, 3);
  displayIdentity(
      "✅ YOUR USER IDENTITY", "   " + terminal::Paint("User Index:", terminal::ColorCyan) + "  #" + index + "\n",
      "   📛 Full Name:        " + identity.FullName + "\n" + "   🆔 User Identity:    " + identity.UserIdentity + "\n" +
          "   🔍 Fingerprint:      " + identity.Fingerprint + "\n" + "   🔐 Full Fingerprint: " + identity.FullFP + "\n",
      "💡 This is your USER identity - safe to share.\n",
      "💡 User #" + index + " is deterministic — same secret = same identity\n");
}

// The same fields as for a user under other labels: FullName is shown as the device name and
// UserIdentity as its FQDN. Device 1000 is shown as "0001000".
void displayDeviceIdentity(const core::DUVOIdentity& identity) {
  const std::string index = padded(identity.IdentityIndex, 7);
  displayIdentity(
      "✅ YOUR DEVICE IDENTITY", "   " + terminal::Paint("Device ID:", terminal::ColorCyan) + "  " + index + "\n",
      "   📟 Device Name:     " + identity.FullName + "\n" + "   🌐 Device FQDN:     " + identity.UserIdentity + "\n" +
          "   🔍 Fingerprint:     " + identity.Fingerprint + "\n" + "   🔐 Full Fingerprint: " + identity.FullFP + "\n",
      "💡 This is your DEVICE identity - safe to share for device authentication.\n",
      "💡 Device ID " + index + " is deterministic — same secret = same device name\n");
}

// Runs the shared steps with kUser, so device IDs fall outside its range, and then goes on from
// the identity. It keeps all three secrets until the end: the secret and passphrase go into the
// seed, the proof into the body.
support::Status runApprovalKey(std::int64_t index) {
  SecretText secret, passphrase, proof;
  TRY_ASSIGN(core::DUVOIdentity identity, deriveIdentity(kUser, index, secret, passphrase, proof));
  terminal::WriteRaw("\n");
  terminal::PrintColored("🔑 Deriving approval key... ", terminal::ColorGreen);
  // The identity string is part of the input, which ties the key to this user index as well as to
  // the secret.
  support::Result<crypto::SecureBytes> seed =
      core::DeriveApprovalSeed(secret.str(), passphrase.str(), identity.UserIdentity);
  if (!seed) return Fail("❌ Failed to derive the approval key: " + seed.error().message());
  support::Result<core::ApprovalPublicKey> key = core::ApprovalPublicKeyOf(*seed);
  if (!key) return Fail("❌ Failed to derive the approval key: " + key.error().message());
  // Only the public key is encoded and shown; the seed stays in its SecureBytes.
  const std::string keyHex = support::HexEncode(*key);

  // The index is taken from the identity, not from the parameter: deriveIdentity gets the
  // parameter by value, so it is still 0 here when the user was asked for the index.
  std::string body = support::JSONObjectWriter()
                         .String("proof", proof.str())
                         .Int("index", identity.IdentityIndex)
                         .String("approval_key", keyHex)
                         .Finish();
  terminal::WriteRaw("\n\n" + doubleRule() + "\n");
  terminal::PrintColored("✅ YOUR APPROVAL KEY", terminal::ColorGreen);
  terminal::WriteRaw("\n" + doubleRule() + "\n\n");
  terminal::WriteRaw("   🆔 User Identity:  " + identity.UserIdentity + "\n");
  terminal::WriteRaw("   🔑 Approval Key:   " + keyHex + "\n\n");
  terminal::PrintColored("Enrolment body for POST /api/identity/approval-key (with the access token):\n",
                         terminal::ColorCyan);
  terminal::WriteRaw(body + "\n\n");
  // An ordinary string does not overwrite itself, and this one contains the proof, so it is wiped
  // as soon as it has been printed.
  crypto::WipeString(body);
  terminal::PrintColored("⚠️  The proof in this body stands for your identities: send it only to your own service.\n",
                         terminal::ColorRed);
  terminal::PrintColored("💡 The approval key is deterministic — same secret = same key, in every browser\n",
                         terminal::ColorCyan);
  terminal::WriteRaw("\n");
  return {};
}

// Unlike the identity and device commands, this one leaves the prompt to the flow, so an
// unreadable answer is refused after one question.
void handleApprovalKey(const Args&) {
  printCommandHeader("🔑 APPROVAL KEY [Mode: " + upperMode() + "]");
  exitOnFailure(runApprovalKey(settings::Settings().userIndex));
}

// These two only bind the kind to the shared flow, and return the error line so that it can be
// tested without ending the process.
support::Status runUserGenerate(std::int64_t index) { return runIdentityFlow(kUser, index); }
support::Status runDeviceGenerate(std::int64_t deviceID) { return runIdentityFlow(kDevice, deviceID); }

// Also called by handleGenerate after it has printed its own header, so no title is printed here.
void handleUserGenerate(std::int64_t index) { exitOnFailure(runUserGenerate(index)); }
void handleDeviceGenerate(std::int64_t deviceID) { exitOnFailure(runDeviceGenerate(deviceID)); }

// The index comes from the settings; 0 there means it is asked for after the title.
void handleIdentity(const Args&) {
  handleEntryCommand("🆔 USER IDENTITY GENERATOR", kUser, settings::Settings().userIndex);
}

void handleDevice(const Args&) {
  handleEntryCommand("📱 DEVICE IDENTITY GENERATOR", kDevice, settings::Settings().deviceIndex);
}

}  // namespace orv42::cli
