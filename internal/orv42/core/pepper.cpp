// The pepper (a 32-byte Argon2id value from the secret) and the knock words derived from it.
#include "internal/orv42/core/pepper.h"

#include "internal/orv42/core/labels.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"

namespace orv42::core {

using crypto::SecureBytes;
using support::Fail;
using support::Result;

// The secret must arrive already normalised, as DerivePepper passes it, because nothing here
// normalises it. The closing "32" is part of the hashed text and not the output length, which is
// 16 bytes.
Result<SecureBytes> derivePepperSalt(std::string_view secret, std::string_view /*passphrase*/) {
  std::string text;
  text.append(deterministicSaltLabel).append("|").append(pepperDerivationLabel).append("|").append(secret).append("|32");
  Result<SecureBytes> salt = crypto::HKDF(crypto::Digest::Sha256, crypto::AsBytes(text), {}, crypto::AsBytes(pepperSaltInfo), 16);
  // The text holds the secret in an ordinary string, so it is wiped before the result is examined;
  // that way the failure path clears it too.
  crypto::WipeString(text);
  if (!salt) return std::unexpected(std::move(salt).error().Wrap("hkdf salt derivation failed: "));
  return salt;
}

// Validation sees the secret as typed, before normalisation. The intermediate strings do not wipe
// themselves, so every return added after this point must first wipe those still alive.
Result<SecureBytes> DerivePepper(std::string_view secret, std::string_view passphrase) {
  if (support::Status valid = ValidateSecret(secret); !valid) {
    return std::unexpected(std::move(valid).error().Wrap("invalid master secret: "));
  }
  std::string normSecret = crypto::NormalizeNFKD(secret);
  std::string normPassphrase = crypto::NormalizeNFKD(passphrase);
  Result<SecureBytes> salt = derivePepperSalt(normSecret, normPassphrase);
  if (!salt) {
    crypto::WipeString(normSecret);
    crypto::WipeString(normPassphrase);
    return std::unexpected(std::move(salt).error().Wrap("salt derivation failed: "));
  }
  // The passphrase affects the pepper only here, as the tail of the Argon2id password, since the
  // salt ignores it. The order, secret first, is part of the derivation.
  std::string password = normSecret + normPassphrase;
  crypto::WipeString(normSecret);
  crypto::WipeString(normPassphrase);
  Result<SecureBytes> pepper = crypto::Argon2id(crypto::AsBytes(password), *salt, kPepperArgon2);
  crypto::WipeString(password);
  return pepper;
}

Result<std::vector<std::string>> DeriveKnockWords(std::string_view secret, std::string_view passphrase,
                                                  std::string_view context, std::int64_t count) {
  Result<SecureBytes> pepper = DerivePepper(secret, passphrase);
  if (!pepper) return std::unexpected(std::move(pepper).error().Wrap("failed to derive pepper: "));
  // The pepper buffer wipes itself on every way out.
  return DeriveKnockWordsFromPepper(*pepper, context, count);
}

// A caller that keeps the pepper can derive words for several contexts here without repeating the
// Argon2id run.
Result<std::vector<std::string>> DeriveKnockWordsFromPepper(crypto::Bytes pepper, std::string_view context,
                                                            std::int64_t count) {
  if (pepper.empty()) return Fail("pepper is empty", support::ErrorKind::InvalidInput);
  if (pepper.size() != 32) {
    return Fail("pepper must be 32 bytes for HMAC-SHA256, got " + std::to_string(pepper.size()),
                support::ErrorKind::InvalidInput);
  }
  // The bounds keep the expansion between 24 and 96 bytes, at four bytes per word.
  if (count % 2 != 0 || count < 6 || count > 24) {
    return Fail("word count must be even between 6 and 24", support::ErrorKind::InvalidInput);
  }
  // The context separates word sets through the HKDF salt: "login" becomes "login-knock-words-2".
  // The count is not mixed in, so 6 words are the first 6 of the 24 for the same pepper and
  // context.
  std::string salt = std::string(context) + std::string(knockSaltSuffix);
  Result<SecureBytes> bytes = crypto::HKDF(crypto::Digest::Sha256, pepper, crypto::AsBytes(salt),
                                           crypto::AsBytes(knockDerivationInfo), static_cast<std::size_t>(count) * 4);
  if (!bytes) return std::unexpected(std::move(bytes).error().Wrap("failed to generate entropy: "));
  TRY_WRAP(EnsureWordlistLoaded(), "failed to load wordlist: ");
  const std::vector<std::string>& list = GlobalCoreWordlist().coreWordList();
  if (list.empty()) return Fail("wordlist is empty");
  const auto n = static_cast<std::uint32_t>(list.size());
  std::vector<std::string> words;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    // The selector is used without the position mask of generateWordsFromEntropy, and words come
    // from the core list instead of the fingerprint list. A word may occur more than once in the
    // result.
    const std::uint32_t v = readBE32(bytes->data() + 4 * i);
    words.push_back(list[v % n]);
  }
  return words;
}

}  // namespace orv42::core
