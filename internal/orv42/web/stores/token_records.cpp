// The records of the token database and the bootstrap tokens they carry.
#include "internal/orv42/web/stores/token_records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/log.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// Overwrites the bytes in place and leaves the optional engaged; one that holds nothing is
// skipped.
void wipe(support::OptionalBytes& bytes) {
  if (bytes) crypto::WipeBytes(*bytes);
}

}  // namespace

// Runs for every copy, temporaries included, so each copy clears its own secrets. The public keys
// are left as they are. A new secret field needs its line here.
ServerRegistration::~ServerRegistration() {
  wipe(DilithiumPrivate);
  wipe(Ed25519Private);
  wipe(Pepper);
  crypto::WipeString(MasterMnemonic);
}

namespace {

// The string overload is the one that heeds WhenEmpty. The two below ignore it, so an unset byte
// field or a zero time still gets its key.
void writeField(JSONObjectWriter& w, std::string_view key, const std::string& value, WhenEmpty empty) {
  if (empty == WhenEmpty::Omit && value.empty()) return;
  w.String(key, value);
}

void writeField(JSONObjectWriter& w, std::string_view key, const support::OptionalBytes& value, WhenEmpty) {
  w.BytesOrNull(key, value);
}

void writeField(JSONObjectWriter& w, std::string_view key, const WallTime& value, WhenEmpty) {
  w.String(key, support::FormatRFC3339Nano(value));
}

}  // namespace

std::string ServerRegistration::ToJSON() const {
  JSONObjectWriter w;
  VisitFields(*this,
              [&w](std::string_view key, const auto& value, WhenEmpty empty) { writeField(w, key, value, empty); });
  return w.Finish();
}

// Walks the whole field list and writes the match; a key that is not in the list writes nothing.
void ServerRegistration::WriteField(JSONObjectWriter& w, std::string_view key) const {
  VisitFields(*this, [&w, key](std::string_view name, const auto& value, WhenEmpty empty) {
    if (name == key) writeField(w, name, value, empty);
  });
}

// Replaces key material only: ID, fingerprint, address, times and bootstrap token stay as they
// were.
void ServerRegistration::TakeKeys(const core::ServerSetupResult& keys) {
  DilithiumPublic = keys.DilithiumPublic;
  DilithiumPrivate = keys.DilithiumPrivate;
  Ed25519Public = keys.Ed25519Public;
  Ed25519Private = keys.Ed25519Private;
  Pepper = keys.Pepper;
  MasterMnemonic = keys.MasterMnemonic;
}

std::optional<ServerPublicKey> SigningKeyIn(const ServerRegistration& registration) {
  // The size is checked before the copy, which would otherwise run past the 32-byte array or leave
  // its tail zero.
  if (!registration.Ed25519Public || registration.Ed25519Public->size() != ServerPublicKey{}.size()) return std::nullopt;
  ServerPublicKey key{};
  std::copy(registration.Ed25519Public->begin(), registration.Ed25519Public->end(), key.begin());
  return key;
}

std::string generateBootstrapToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (support::Status drawn = crypto::RandomBytes(bytes); !drawn) {
    support::LogFatal("random source failed: " + drawn.error().message());
  }
  std::string token = support::HexEncode(bytes);
  // The raw bytes are cleared once encoded; the returned text still carries the same secret.
  crypto::Wipe(std::span<std::uint8_t>(bytes));
  return token;
}

}  // namespace orv42::web
