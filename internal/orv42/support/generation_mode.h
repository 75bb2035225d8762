// The scheme a run generates mnemonics with, passed to the engine and the terminal face by the
// modules that read the run settings.
#pragma once

#include <string_view>

namespace orv42::support {

enum class GenerationMode {
  Orv42,  // the own scheme: 9-99 words, Argon2id
  Bip39,  // standard BIP-39: 12 or 24 words
};

// "orv42" or "bip39", the names used by the --mode option and the identity records.
constexpr std::string_view ModeName(GenerationMode mode) { return mode == GenerationMode::Bip39 ? "bip39" : "orv42"; }

}  // namespace orv42::support
