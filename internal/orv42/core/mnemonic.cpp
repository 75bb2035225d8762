// Own-scheme mnemonics: words from the fingerprint list through Argon2id and HKDF (from a secret)
// or through SHAKE256 (from secret-derived entropy such as a proof).
#include "internal/orv42/core/mnemonic.h"

#include <cstdio>

#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/hash.h"
#include "internal/orv42/crypto/unicode.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::core {

using crypto::SecureBytes;
using support::Fail;
using support::Result;
using support::Status;

namespace {

// Pads with leading zeros to at least three digits, so 7 becomes "007". A wider number would keep
// all its digits; the one caller admits only 1 to 999, which keeps every context the same length.
std::string pad3(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

// The map is allocated once and never freed, so the returned reference stays valid even while
// other static objects are being destroyed. The derivations below do not consult it: they apply
// only the range test of checkWordCount.
const std::map<std::string, std::vector<std::int64_t>>& allowedWordCounts() {
  static const auto* table = new std::map<std::string, std::vector<std::int64_t>>{
      {"orv42", {9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}},
      {"bip39", {12, 24}},
  };
  return *table;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Later code casts the count to an unsigned size and multiplies it by 4, so a negative value must
// be stopped first. Zero passes; the upper bound keeps the byte buffers at 400000 bytes or less.
Status checkWordCount(std::int64_t wordCount) {
  if (wordCount < 0 || wordCount > kMaxWordCount) {
    return Fail("invalid word count: " + std::to_string(wordCount) + " (must be between 0 and " +
                    std::to_string(kMaxWordCount) + ")",
                support::ErrorKind::InvalidInput);
  }
  return {};
}

Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase) {
  TRY(ValidateSecret(secret));
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  return deriveMnemonicWithContext(secret, passphrase, 9, 0, baseIdentityContext);
}

// The index enters only through the context text, which is hashed into the salt: index 7 gives
// "ORV42-IDENTITY-007". Each index therefore needs its own Argon2id run, and no identity's words
// are computed from another's.
Result<std::string> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase, std::int64_t index) {
  if (index < 1 || index > 999) {
    return Fail("invalid identity index: " + std::to_string(index) + " (must be 1-999)", support::ErrorKind::InvalidInput);
  }
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  return deriveMnemonicWithContext(secret, passphrase, 9, 0, std::string(identityContextPrefix) + pad3(index));
}

// Both wordCount and stretch are part of the salt text as well as steering the expansion, so a
// 9-word wallet mnemonic is not the beginning of the 18-word one for the same secret.
Result<std::string> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase, std::int64_t wordCount,
                                         std::int64_t stretch) {
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  return deriveMnemonicWithContext(secret, passphrase, wordCount, stretch, std::string(walletContextPrefix) + "001");
}

// Runs the whole chain: salt from all inputs, entropy from password and salt, then one word per
// four bytes of entropy. The word list must already be loaded, which the public functions above
// see to; a direct call without it fails before the costly steps.
Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                              std::int64_t wordCount, std::int64_t stretch, std::string_view context) {
  TRY(ValidateSecret(secret));
  if (wordlists::FingerprintWords().empty()) return Fail("wordlist not loaded - integrity check required");
  TRY(checkWordCount(wordCount));
  Result<SecureBytes> salt = deriveDerivationSalt(secret, passphrase, wordCount, stretch, context);
  if (!salt) return std::unexpected(std::move(salt).error().Wrap("salt derivation failed: "));
  Result<SecureBytes> bytes = expandEntropy(secret, passphrase, *salt, wordCount, stretch);
  if (!bytes) return std::unexpected(std::move(bytes).error().Wrap("entropy expansion failed: "));
  Result<std::vector<std::string>> words = generateWordsFromEntropy(*bytes, wordCount);
  if (!words) return std::unexpected(std::move(words).error().Wrap("word generation failed: "));
  return JoinWords(*words);
}

Result<SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase, std::int64_t wordCount,
                                         std::int64_t stretch, std::string_view context) {
  // NFKD brings differently encoded forms of the same characters to one byte sequence, so the same
  // text typed on another system yields the same mnemonic.
  crypto::SecretString normSecret{crypto::NormalizeNFKD(secret)};
  crypto::SecretString normPassphrase{crypto::NormalizeNFKD(passphrase)};
  // Fields are joined with bars and nothing is escaped: the text is only ever hashed.
  crypto::SecretString text;
  // The field order is fixed, since any change to it changes every mnemonic. For identity 7 the
  // text reads "ORV42-DETERMINISTIC-SALT2|secret|9|ORV42-IDENTITY-007|passphrase|0".
  text.value.append(deterministicSaltLabel).append("|").append(normSecret.value).append("|");
  text.value.append(std::to_string(wordCount)).append("|").append(context).append("|");
  text.value.append(normPassphrase.value).append("|").append(std::to_string(stretch));
  return crypto::HKDF(crypto::Digest::Sha256, crypto::AsBytes(text.value), {}, crypto::AsBytes(saltDerivationInfo), 32);
}

Result<SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase, crypto::Bytes salt,
                                  std::int64_t wordCount, std::int64_t stretch) {
  TRY(checkWordCount(wordCount));
  // A count the expansion cannot reach fails here, with the expansion's own error, before the
  // memory-hard step spends its 256 MiB and its seconds.
  const auto outLen = static_cast<std::size_t>(wordCount) * 4;
  // HKDF with SHA-256 can give at most 255 × 32 = 8160 bytes, which is 2040 words. Counts from
  // 2041 up to kMaxWordCount pass checkWordCount but end here.
  if (support::Status fits = crypto::CheckHKDFLength(crypto::Digest::Sha256, outLen); !fits) {
    return std::unexpected(std::move(fits).error().Wrap("hkdf expansion failed: "));
  }
  // The password is the normalised secret directly followed by the normalised passphrase. The
  // inner scope ends the life of the separate passphrase copy before the long Argon2id run.
  crypto::SecretString password{crypto::NormalizeNFKD(secret)};
  {
    crypto::SecretString normPassphrase{crypto::NormalizeNFKD(passphrase)};
    password.value += normPassphrase.value;
  }
  TRY_ASSIGN(SecureBytes key, crypto::Argon2id(crypto::AsBytes(password.value), salt, kMnemonicArgon2));
  // Stretching replaces the 64-byte Argon2id key with a 32-byte one; with stretch 0 the full 64
  // bytes go into HKDF. The same salt serves both Argon2id and HKDF.
  if (stretch > 0) key = stretchEntropy(key, stretch);
  Result<SecureBytes> out = crypto::HKDF(crypto::Digest::Sha256, key, salt, crypto::AsBytes(wordDerivationInfo), outLen);
  if (!out) return std::unexpected(std::move(out).error().Wrap("hkdf expansion failed: "));
  return out;
}

// A chain of SHA-256 rounds in which each round hashes the previous value followed by its round
// number, so the rounds must run one after another. With no iterations the input comes back
// unchanged at its full length.
SecureBytes stretchEntropy(crypto::Bytes bytes, std::int64_t iterations) {
  SecureBytes current(bytes.begin(), bytes.end());
  if (iterations <= 0) return current;
  // A 64-byte key shrinks to 32 bytes in the first round, while an input shorter than 32 bytes
  // keeps its own length throughout.
  const std::size_t keep = std::min<std::size_t>(bytes.size(), 32);
  SecureBytes input;
  for (std::int64_t i = 0; i < iterations; ++i) {
    input.assign(current.begin(), current.end());
    const auto counter = static_cast<std::uint32_t>(i);
    // The round number is appended in big-endian order whatever the machine's byte order, so round
    // 258 adds 00 00 01 02.
    input.push_back(static_cast<std::uint8_t>(counter >> 24));
    input.push_back(static_cast<std::uint8_t>(counter >> 16));
    input.push_back(static_cast<std::uint8_t>(counter >> 8));
    input.push_back(static_cast<std::uint8_t>(counter));
    std::array<std::uint8_t, 32> h = crypto::Sha256(input);
    current.assign(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(keep));
    // The digest array is a plain stack buffer that does not clear itself, unlike the SecureBytes
    // it was copied into.
    crypto::Wipe(h);
  }
  return current;
}

Result<std::vector<std::string>> generateWordsFromEntropy(crypto::Bytes bytes, std::int64_t wordCount) {
  TRY(checkWordCount(wordCount));
  const auto needed = static_cast<std::size_t>(wordCount) * 4;
  if (bytes.size() < needed) {
    return Fail("insufficient entropy: need " + std::to_string(needed) + " bytes, have " + std::to_string(bytes.size()));
  }
  const std::vector<std::string>& list = wordlists::FingerprintWords();
  // An empty list would make the modulo below divide by zero.
  if (list.empty()) return Fail("wordlist not loaded");
  const auto n = static_cast<std::uint32_t>(list.size());
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(wordCount));
  for (std::size_t i = 0; i < static_cast<std::size_t>(wordCount); ++i) {
    const std::uint32_t v = readBE32(bytes.data() + 4 * i);
    // The product wraps modulo 2^32, giving a different mask per position: 0 for the first word,
    // 0x9E3779B1 for the second. Equal entropy bytes at two positions thus lead to different
    // selectors: the value 5 stays 5 at position 0 but becomes 0x9E3779B4 at position 1.
    const std::uint32_t m = static_cast<std::uint32_t>(i) * kWordSelectionMultiplier;
    words.push_back(list[(v ^ m) % n]);
  }
  return words;
}

// There is no Argon2id step, context or stretch here, so the strength rests entirely on the
// entropy passed in. The count does not enter the hash either: SHAKE256 output of one length is a
// prefix of any longer output, so 12 words equal the first 12 of 24 from the same entropy.
Result<std::string> DeriveMnemonicFromEntropy(crypto::Bytes entropy, std::int64_t wordCount) {
  if (entropy.size() < 32) return Fail("entropy too short: need at least 32 bytes", support::ErrorKind::InvalidInput);
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  TRY(checkWordCount(wordCount));
  TRY_ASSIGN(SecureBytes output, crypto::Shake256(entropy, static_cast<std::size_t>(wordCount) * 4));
  Result<std::vector<std::string>> words = generateWordsFromEntropy(output, wordCount);
  if (!words) return std::unexpected(std::move(words).error().Wrap("word generation failed: "));
  return JoinWords(*words);
}

}  // namespace orv42::core
