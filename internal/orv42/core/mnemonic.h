// Own-scheme mnemonics: words from the fingerprint list through Argon2id and HKDF (from a secret)
// or through SHAKE256 (from secret-derived entropy such as a proof).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"

namespace orv42::core {

using Mode = std::string;  // "orv42" or "bip39"

// Word counts allowed per mode: orv42 9, 18, ..., 99; bip39 12 and 24.
const std::map<std::string, std::vector<std::int64_t>>& allowedWordCounts();

// Largest word count the engine accepts on any route: far above every real use, low enough that
// the byte buffers stay small.
inline constexpr std::int64_t kMaxWordCount = 100000;

// Memory-hard parameters of the own scheme.
inline constexpr crypto::Argon2Params kMnemonicArgon2{.passes = 8, .memoryKiB = 262144, .lanes = 4, .outLen = 64};
inline constexpr std::uint32_t kWordSelectionMultiplier = 0x9E3779B1u;

// 9 words with the base identity context.
support::Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase);
// 9 words with the context of identity index 1..999.
support::Result<std::string> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase,
                                                    std::int64_t index);
// wordCount words with the wallet context (wallet number 001).
support::Result<std::string> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase,
                                                  std::int64_t wordCount, std::int64_t stretch);
// wordCount words from at least 32 bytes of secret-derived entropy.
support::Result<std::string> DeriveMnemonicFromEntropy(crypto::Bytes entropy, std::int64_t wordCount);

// Building blocks, exposed for tests.
support::Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                                       std::int64_t wordCount, std::int64_t stretch,
                                                       std::string_view context);
support::Result<crypto::SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                                          std::int64_t wordCount, std::int64_t stretch,
                                                          std::string_view context);
support::Result<crypto::SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                                   crypto::Bytes salt, std::int64_t wordCount, std::int64_t stretch);
crypto::SecureBytes stretchEntropy(crypto::Bytes bytes, std::int64_t iterations);
support::Result<std::vector<std::string>> generateWordsFromEntropy(crypto::Bytes bytes, std::int64_t wordCount);

// Refuses negative counts and counts above kMaxWordCount, before anything is allocated.
support::Status checkWordCount(std::int64_t wordCount);

// Four bytes read as an unsigned 32-bit big-endian number (the word selectors of the entropy).
inline std::uint32_t readBE32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Words joined by single spaces.
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace orv42::core
