// BIP-39 mnemonics of 12 or 24 words: from a secret (entropy from the BIP-39 seed function) or
// from secret-derived entropy, and the standard checksum test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/support/error.h"

namespace orv42::core {

// Receives the debug trace of the BIP-39 functions, a line or a part of one per call; an empty
// sink means no trace. The caller decides where it goes (the command-line face: standard output).
using DebugSink = std::function<void(std::string_view)>;

// Entropy = first 16 or 32 bytes of PBKDF2-HMAC-SHA512(NFKD secret, "mnemonic" + NFKD passphrase, 2048).
support::Result<std::string> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase,
                                                 std::int64_t wordCount, const DebugSink& debug = {});
// Entropy = the first 16 or 32 bytes, or SHAKE256 of shorter input stretched to that size.
support::Result<std::string> DeriveBIP39MnemonicFromEntropy(crypto::Bytes entropy, std::int64_t wordCount);
// Whether the words (any letter case) form a valid 12- or 24-word mnemonic.
bool VerifyBIP39Checksum(const std::vector<std::string>& words, const DebugSink& debug = {});

struct BIP39Wordlist {
  const std::vector<std::string>* words;
  std::unordered_map<std::string_view, int> positions;
};
support::Result<BIP39Wordlist> getBIP39Wordlist();
support::Result<std::vector<std::string>> convertToBIP39Words(crypto::Bytes combined, std::int64_t wordCount);

}  // namespace orv42::core
