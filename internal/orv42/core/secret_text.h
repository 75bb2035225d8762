// The master secret and passphrase as every derivation receives them, whichever face they were typed
// into: the command line, a page, or an API field.
#pragma once

#include <string>
#include <string_view>

namespace orv42::core {

// NFKD, then without leading and trailing Unicode white space (crypto::kWhiteSpace). "café" typed
// with a composed or a decomposed é, or with a blank pasted behind it, is one secret.
std::string CanonicalSecret(std::string_view typed);

// NFKD and nothing else: blanks in a passphrase are part of it.
std::string CanonicalPassphrase(std::string_view typed);

// The same, replacing the text in place and wiping the typed form.
void CanonicaliseSecret(std::string& text);
void CanonicalisePassphrase(std::string& text);

// kWhiteSpace as decimal code points separated by commas, for the page scripts.
std::string WhiteSpaceCodePointList();

}  // namespace orv42::core
