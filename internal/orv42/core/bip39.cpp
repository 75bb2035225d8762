// BIP-39 mnemonics of 12 or 24 words: from a secret (entropy from the BIP-39 seed function) or
// from secret-derived entropy, and the standard checksum test.
#include "internal/orv42/core/bip39.h"

#include <cstdio>

#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"
#include "pkg/shared/wordlists/store.h"

namespace orv42::core {

using crypto::SecureBytes;
using support::Fail;
using support::Result;

namespace {

// Turns 16 or 32 bytes of entropy into 12 or 24 words and tests such word lists. Both derivations
// share one path: the entropy gets a checksum byte from withChecksum, convertToBIP39Words cuts the
// result into 11-bit word indexes, and the words are joined. They differ in where the entropy
// comes from, and the secret-based one also feeds its words back through VerifyBIP39Checksum,
// which rebuilds the bits from the words and hashes them again. The word list is loaded and
// checked before any of this work starts.
void debugf(const DebugSink& debug, const char* fmt, long long value) {
  char buf[128];
  // The format must consume exactly one long long, such as %lld or %02llx. Text that does not fit
  // the buffer is cut, not overrun.
  std::snprintf(buf, sizeof buf, fmt, value);
  debug(buf);
}

support::Error wordCountError(std::int64_t wordCount) {
  return support::Error("invalid BIP39 word count: " + std::to_string(wordCount) + " (must be 12 or 24)",
                        support::ErrorKind::InvalidInput);
}

// Entropy followed by one byte holding the leading wordCount/3 bits of SHA-256(entropy).
SecureBytes withChecksum(crypto::Bytes entropy, int checksumBits, std::uint8_t* hashFirst = nullptr,
                         std::uint8_t* value = nullptr) {
  std::array<std::uint8_t, 32> h = crypto::Sha256(entropy);
  // With 4 checksum bits and a first hash byte of 0xB7, v is 0x0B and the stored byte is 0xB0.
  // With 8 bits both shifts are zero and the whole byte is kept.
  const std::uint8_t v = static_cast<std::uint8_t>(h[0] >> (8 - checksumBits));
  // Shifted back to the high end so that the checksum bits follow the last entropy bit directly,
  // where the 11-bit cutting expects them.
  const std::uint8_t stored = static_cast<std::uint8_t>(v << (8 - checksumBits));
  if (hashFirst != nullptr) *hashFirst = h[0];
  if (value != nullptr) *value = v;
  SecureBytes combined(entropy.begin(), entropy.end());
  combined.push_back(stored);
  return combined;
}

}  // namespace

Result<BIP39Wordlist> getBIP39Wordlist() {
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  const std::vector<std::string>& list = wordlists::FingerprintWords();
  if (list.empty()) return Fail("wordlist is empty - possible corruption");
  BIP39Wordlist out{&list, {}};
  out.positions.reserve(list.size());
  // The keys are views of the strings in the shared list, so the map is valid only while that list
  // stays unchanged. emplace keeps the first entry, so a repeated word would map to its lowest
  // index.
  for (std::size_t i = 0; i < list.size(); ++i) out.positions.emplace(list[i], static_cast<int>(i));
  return out;
}

Result<std::vector<std::string>> convertToBIP39Words(crypto::Bytes combined, std::int64_t wordCount) {
  Result<BIP39Wordlist> list = getBIP39Wordlist();
  if (!list) return std::unexpected(std::move(list).error().Wrap("failed to get BIP39 wordlist: "));
  TRY(checkWordCount(wordCount));
  // Every group must lie inside the buffer; callers pass 17 or 33 bytes for 12 or 24 words.
  const auto bitsNeeded = static_cast<std::size_t>(wordCount) * 11;
  if ((bitsNeeded + 7) / 8 > combined.size()) {
    return Fail("insufficient entropy: need " + std::to_string((bitsNeeded + 7) / 8) + " bytes, have " +
                std::to_string(combined.size()));
  }
  auto byteAt = [&](std::size_t i) -> std::uint32_t { return i < combined.size() ? combined[i] : 0; };
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(wordCount));
  const std::size_t n = list->words->size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(wordCount); ++i) {
    const std::size_t bit = 11 * i;
    const std::size_t a = bit / 8;
    const std::size_t b = bit % 8;
    std::uint32_t value;
    // A group that starts at bit 0 to 5 of its byte ends within two bytes. Word 1 starts at bit
    // 11, so a is 1, b is 3, and a shift by 2 drops the bits after the group.
    if (b <= 5) {
      value = ((byteAt(a) << 8) | byteAt(a + 1)) >> (5 - b);
    } else {
      // A later start spills into a third byte. Word 2 starts at bit 22, so a is 2, b is 6, and
      // the 24-bit window is shifted by 7.
      value = ((byteAt(a) << 16) | (byteAt(a + 1) << 8) | byteAt(a + 2)) >> (13 - b);
    }
    // Removes the bits before the group, which belong to the previous word.
    value &= 0x7FF;
    // Eleven bits reach 2047, so a list shorter than 2048 words could be indexed past its end. An
    // empty list was refused earlier, so n - 1 cannot wrap.
    if (value >= n) {
      return Fail("word index out of range: " + std::to_string(value) + " (max: " + std::to_string(n - 1) +
                  ") - possible entropy corruption");
    }
    words.push_back((*list->words)[value]);
  }
  return words;
}

Result<std::string> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase, std::int64_t wordCount,
                                        const DebugSink& debug) {
  if (debug) debug("\n=== BIP39 DERIVATION DEBUG ===\n");
  // The size choices below treat whatever is not 12 as 24, so other counts must be turned away
  // first.
  if (wordCount != 12 && wordCount != 24) return std::unexpected(wordCountError(wordCount));
  TRY_WRAP(EnsureWordlistLoaded(), "❌ CRITICAL: Wordlist integrity check failed: ");
  TRY_WRAP(VerifyWordlistIntegrity(), "❌ Periodic wordlist verification failed: ");
  const std::size_t n = wordCount == 12 ? 16 : 32;
  const int checksumBits = wordCount == 12 ? 4 : 8;
  if (debug) {
    debugf(debug, "Word count: %lld\n", wordCount);
    debugf(debug, "Entropy bytes: %lld\n", static_cast<long long>(n));
    debugf(debug, "Checksum bits: %lld\n", checksumBits);
  }
  // Normalizing makes composed and decomposed spellings of the same text give the same mnemonic.
  std::string normSecret = crypto::NormalizeNFKD(secret);
  std::string salt = "mnemonic" + crypto::NormalizeNFKD(passphrase);
  // One byte more than the entropy is requested, but only the first n are used. PBKDF2 output of a
  // shorter length is a prefix of a longer one, so the extra byte does not change them.
  Result<SecureBytes> seed = crypto::PBKDF2(crypto::Digest::Sha512, crypto::AsBytes(normSecret), crypto::AsBytes(salt),
                                            2048, n + 1);
  // Both texts are wiped before the result is tested, so a failed derivation clears them too.
  crypto::WipeString(normSecret);
  crypto::WipeString(salt);
  if (!seed) return std::unexpected(std::move(seed).error());
  // This is a view into seed, which must stay alive until withChecksum has copied the bytes.
  crypto::Bytes entropy(seed->data(), n);
  std::uint8_t hashFirst = 0, value = 0;
  SecureBytes combined = withChecksum(entropy, checksumBits, &hashFirst, &value);
  if (debug) {
    debugf(debug, "First entropy byte: %02llx\n", entropy[0]);
    debugf(debug, "Hash first byte: %02llx\n", hashFirst);
    debugf(debug, "Checksum value: %02llx\n", value);
    debugf(debug, "Final checksum byte: %02llx\n", combined[n]);
  }
  TRY_ASSIGN(std::vector<std::string> words, convertToBIP39Words(combined, wordCount));
  // A round trip through the words catches a mistake in the bit cutting or the list lookup before
  // the phrase is handed out.
  if (!VerifyBIP39Checksum(words, debug)) return Fail("generated mnemonic failed checksum validation");
  return JoinWords(words);
}

Result<std::string> DeriveBIP39MnemonicFromEntropy(crypto::Bytes entropy, std::int64_t wordCount) {
  if (wordCount != 12 && wordCount != 24) return std::unexpected(wordCountError(wordCount));
  TRY_WRAP(EnsureWordlistLoaded(), "wordlist integrity check failed: ");
  const std::size_t n = wordCount == 12 ? 16 : 32;
  SecureBytes source;
  // The test is against the size needed for the word count: 16 bytes are used as they are for 12
  // words but stretched to 32 for 24. Of longer input only the first n bytes count.
  if (entropy.size() < n) {
    TRY_ASSIGN(source, crypto::Shake256(entropy, n));
  } else {
    source.assign(entropy.begin(), entropy.begin() + static_cast<std::ptrdiff_t>(n));
  }
  SecureBytes combined = withChecksum(source, static_cast<int>(wordCount / 3));
  TRY_ASSIGN(std::vector<std::string> words, convertToBIP39Words(combined, wordCount));
  return JoinWords(words);
}

bool VerifyBIP39Checksum(const std::vector<std::string>& words, const DebugSink& debug) {
  Result<BIP39Wordlist> list = getBIP39Wordlist();
  if (!list) {
    if (debug) debug("[DEBUG] Failed to get wordlist for checksum verification: " + list.error().message() + "\n");
    return false;
  }
  if (words.size() != 12 && words.size() != 24) {
    if (debug) debugf(debug, "[DEBUG] Invalid word count for BIP39 checksum: %lld\n", static_cast<long long>(words.size()));
    return false;
  }
  const std::size_t count = words.size();
  // Gives 17 bytes for 12 words and 33 for 24. The zero fill matters because the loop below only
  // sets bits.
  std::vector<std::uint8_t> buffer((count * 11 + 7) / 8, 0);
  for (std::size_t i = 0; i < count; ++i) {
    auto it = list->positions.find(crypto::ToLower(words[i]));
    if (it == list->positions.end()) {
      if (debug) {
        debug("[DEBUG] Word not in wordlist at position " + std::to_string(i + 1) + ": " + words[i] + "\n");
      }
      return false;
    }
    const auto position = static_cast<std::uint32_t>(it->second);
    // Writes the index high bit first, the reverse of convertToBIP39Words. Bit 0 of word 1 is bit
    // 11 overall: byte 1, mask 0x10.
    for (std::size_t bit = 0; bit < 11; ++bit) {
      if ((position >> (10 - bit)) & 1u) {
        const std::size_t at = i * 11 + bit;
        buffer[at / 8] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
      }
    }
  }
  const std::size_t e = count == 12 ? 16 : 32;
  // For 12 words the last byte holds 4 checksum bits in its high half, so both sides drop the low
  // half. For 24 words the whole byte is compared.
  const int shift = count == 12 ? 4 : 0;
  std::array<std::uint8_t, 32> h = crypto::Sha256(crypto::Bytes(buffer.data(), e));
  const unsigned expected = static_cast<unsigned>(h[0] >> shift);
  const unsigned actual = static_cast<unsigned>(buffer[e] >> shift);
  if (debug) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[DEBUG] Checksum verification: expected=%02x, actual=%02x\n", expected, actual);
    debug(buf);
  }
  crypto::Wipe(buffer);
  return expected == actual;
}

}  // namespace orv42::core
