// The master secret and passphrase as every derivation receives them.
#include "internal/orv42/core/secret_text.h"

#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"

namespace orv42::core {

std::string CanonicalSecret(std::string_view typed) {
  std::string normalized = crypto::NormalizeNFKD(typed);
  // NFKD first: it turns U+00A0, U+3000 and the other compatibility spaces into U+0020, which the
  // trim then removes like any other blank.
  std::string trimmed(crypto::TrimSpace(normalized));
  crypto::WipeString(normalized);
  return trimmed;
}

std::string CanonicalPassphrase(std::string_view typed) { return crypto::NormalizeNFKD(typed); }

void CanonicaliseSecret(std::string& text) {
  std::string canonical = CanonicalSecret(text);
  crypto::WipeString(text);
  text = std::move(canonical);
}

void CanonicalisePassphrase(std::string& text) {
  std::string canonical = CanonicalPassphrase(text);
  crypto::WipeString(text);
  text = std::move(canonical);
}

std::string WhiteSpaceCodePointList() {
  std::string list;
  for (std::int32_t cp : crypto::kWhiteSpace) {
    if (!list.empty()) list.push_back(',');
    list.append(std::to_string(cp));
  }
  return list;
}

}  // namespace orv42::core
